/*
 * Tests the loopback HTTP server end to end. Raw-socket clients send exact bytes and parse the
 * answers with Beast, while RunningServer runs a LoopbackServer on its own thread over one of
 * three handlers: the scripted FixtureHandler, the real asset handler over a MapTree, or a Relay
 * to a TestBackend. Most socket cases run under both "/X" and "/api/X", so each behaviour is
 * checked once on an event loop and once on a worker thread. The tests cover address parsing, Host
 * checks, request decoding, response framing, HEAD and HTTP/1.0, hostile input, concurrency,
 * timeouts, stop, the in-memory serveBuffer, and the spawned program's exit codes.
 */
#include "serve.hpp"

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "asset_handler.hpp"
#include "file_tree.hpp"
#include "listen_address.hpp"
#include "relay.hpp"
#include "test_backend.hpp"

// Declared here so that posix_spawn in spawnHost can hand the test process's own environment to
// the child program.
extern char** environ;

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Client side: a raw socket, so that tests can send anything and see exactly what came back.

// Beast read stream over a socket whose reads give up after the socket's receive timeout.
struct FdStream {
    // Borrowed from the Client that builds the stream; FdStream never closes it.
    int fd;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        // Cleared first so that a successful read reports no error even if the caller passed in a
        // stale one.
        ec = {};
        // Fills only the first non-empty buffer with a single recv; Beast accepts fewer bytes than
        // asked and calls again.
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            // Blocks for at most the socket's SO_RCVTIMEO, so a silent server ends the read
            // instead of hanging the test.
            ssize_t n = ::recv(fd, b.data(), b.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            // recv mapping: 0 is an orderly close (eof), EAGAIN or EWOULDBLOCK is the receive
            // timeout expiring, and any other failure is reported as a reset.
            if (n == 0) ec = boost::asio::error::eof;
            else if (errno == EAGAIN || errno == EWOULDBLOCK) ec = beast::error::timeout;
            else ec = boost::asio::error::connection_reset;
            return 0;
        }
        // Reached only when every buffer in the sequence is empty: zero bytes with no error.
        return 0;
    }
};

// One parsed server answer, as much of it as arrived before the connection ended or timed out.
struct Answer {
    int status = 0;         // 0: no complete header arrived
    bool complete = false;  // the body ended where its framing says
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // Names must be given in lower case, because read() stores them lowered.
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // Exact match, so a value such as "gzip, chunked" would count as not chunked here.
    bool chunked() const { return header("transfer-encoding") == "chunked"; }
};

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, which is undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One blocking IPv4 TCP connection to 127.0.0.1. buffer_ keeps bytes read past one answer, so
// pipelined answers can be read one after another.
class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = 5s) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Splits the timeout into seconds and microseconds, e.g. 5000 ms becomes {5, 0} and 1500
        // ms becomes {1, 500000}.
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        // Makes every recv give up after the timeout; FdStream turns that into
        // beast::error::timeout, so read() returns instead of waiting forever.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused or failed connect throws, which fails the test that built the client.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    }
    // Closing is also the test's signal that a reader has left, and frees a connection slot on the
    // server.
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a peer that closed into an error return instead of a
            // SIGPIPE that would kill the test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Any error or zero-byte send reports failure; partial sends loop until every byte is
            // out.
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one answer; `head` for the answer to a HEAD request.
    Answer read(bool head = false) {
        // A fresh parser for each answer, while buffer_ carries over any bytes of later answers
        // that were already read.
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default body limit so large answers, such as the 8 MiB relay answer, are
        // read whole.
        parser.body_limit(boost::none);
        // For HEAD the parser must not expect the body that Content-Length announces.
        parser.skip(head);
        FdStream stream{fd_};
        beast::error_code ec;
        // Timeout, eof and reset all land in ec; whatever the parser got so far stays in it.
        http::read(stream, buffer_, parser, ec);
        Answer a;
        // Without a finished header status stays 0, the value tests use for "no answer".
        if (!parser.is_header_done()) return a;
        const auto& msg = parser.get();
        a.status = static_cast<int>(msg.result_int());
        // A repeated field name keeps only its last value, because the map overwrites earlier
        // ones.
        for (const auto& f : msg) a.headers[lower(std::string(f.name_string()))] = std::string(f.value());
        a.body = msg.body();
        // complete is false when the read stopped on an error, for example a body cut short by a
        // close or a timeout; the bytes that did arrive are still kept in body.
        a.complete = !ec;
        return a;
    }

    // Whether the server closes the connection within `wait`, reading and dropping what comes.
    bool closedWithin(std::chrono::milliseconds wait) {
        // Drops buffered bytes of an earlier answer; they say nothing about whether the connection
        // is still open.
        if (buffer_.size() > 0) buffer_.consume(buffer_.size());
        auto until = std::chrono::steady_clock::now() + wait;
        char scratch[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Milliseconds left until the deadline, recomputed on each pass.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            // At least 1 ms, because a negative poll timeout would wait forever; a timeout or an
            // interrupted poll just loops back to check the deadline.
            if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            // recv of 0 is an orderly close and a negative value is an error such as a reset; both
            // count as closed.
            if (n <= 0) return true;
        }
        // The deadline passed and the connection was still open.
        return false;
    }

    // Whether any byte arrives within `wait`.
    bool silentFor(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // Returns true only when poll times out with nothing readable; a byte, an end of stream or
        // a poll error all give false.
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    // Half-close: the server sees the end of input while the client can still read any answer.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    // Outlives single reads so that pipelined answers are not lost between calls.
    beast::flat_buffer buffer_;
};

std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Path prefixes of the two ways a request is answered: on the event loop, on a worker thread.
const char* const kPrefixes[] = {"", "/api"};

// ---------------------------------------------------------------------------------------------
// Server side.

// Runs a LoopbackServer on 127.0.0.1 with a free port for the life of the object.
class RunningServer {
public:
    // Port 0 lets the system choose a free port. server_ is declared before thread_, so it is
    // built and bound before run() starts, and port() works at once.
    explicit RunningServer(Handler handler, ServeLimits limits = {}, const Relay* relay = nullptr)
        : server_(std::move(handler), "127.0.0.1:0", limits, relay), thread_([this] { server_.run(); }) {}
    // Stops the server even when a test fails partway, so no server thread outlives its test.
    ~RunningServer() { stop(); }

    void stop() {
        // stop() may be called more than once, e.g. from the test and again from the destructor;
        // after the first join the thread is no longer joinable.
        if (!thread_.joinable()) return;
        // Makes run() return on the server thread, so the join that follows can finish.
        server_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_.port(); }
    const std::string& host() const { return server_.authority(); }

private:
    LoopbackServer server_;
    std::thread thread_;
};

// Answers written in pieces, with or without a length, ending normally, short, or by throwing.
struct Script {
    // Status passed to writeHeader before any piece is written.
    int status = 200;
    // When null, the handler sets no Content-Length and the server picks the framing itself.
    const char* contentLength = nullptr;
    std::vector<std::string> pieces;
    // How the answer ends once the pieces are written: normally, by abort(), by throwing before
    // writing anything, or by throwing after writing.
    enum { finish, abort, throwAtOnce, throwAfter } end = finish;
};

// 2000 short writes of cycling lengths 1 to 97 and letters a to z, e.g. piece 0 is "a", piece 1 is
// "bb", piece 97 is "t". The total is 20 full cycles of 4753 bytes plus 1 to 60 (1830 bytes),
// 96890 bytes, which the tests expect as a chunked answer.
std::vector<std::string> manyPieces() {
    std::vector<std::string> out;
    for (int i = 0; i < 2000; ++i) out.push_back(std::string(static_cast<std::size_t>(i % 97 + 1), static_cast<char>('a' + i % 26)));
    return out;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// A function-local static, so the table is built once, on first use, and the language makes that
// first build thread-safe when loop and worker threads call it together.
const std::map<std::string, Script>& scripts() {
    static const std::map<std::string, Script> table = {
        {"/small", {.pieces = {"hello"}}},
        {"/empty", {.pieces = {}}},
        {"/many", {.pieces = manyPieces()}},
        {"/large-first", {.pieces = {std::string(100000, 'x'), "tail"}}},
        {"/length", {.contentLength = "11", .pieces = {"hello", " ", "world"}}},
        {"/length-short", {.contentLength = "100", .pieces = {"only this"}}},
        {"/length-excess", {.contentLength = "4", .pieces = {"abcdefgh"}}},
        {"/length-bogus", {.contentLength = "12x", .pieces = {"hello"}}},
        {"/abort-held", {.pieces = {"partial"}, .end = Script::abort}},
        {"/abort-streamed", {.pieces = {std::string(20000, 'y'), std::string(20000, 'z')}, .end = Script::abort}},
        {"/abort-length", {.contentLength = "100", .pieces = {"part"}, .end = Script::abort}},
        {"/no-content", {.status = 204, .pieces = {}}},
        {"/throws", {.pieces = {}, .end = Script::throwAtOnce}},
        {"/throws-late", {.pieces = {std::string(20000, 'q')}, .end = Script::throwAfter}},
    };
    return table;
}

// Handler of the socket tests: scripted answers, an echo of the request, and answers that block
// or never end. Tables run each case under "/X" (answered on the event loop) and "/api/X"
// (answered on a worker thread, which then reads the connection's next requests itself).
struct FixtureHandler {
    // Set once by the test to wake every handler waiting in "/block".
    std::promise<void> release;                // lets "/block" answer
    // A shared_future so that many blocked handler calls, on different threads, can wait on the
    // same release.
    std::shared_future<void> released = release.get_future().share();
    // A promise can be set only once, so endlessStarted makes sure that only the first "/endless"
    // call ever reaches it.
    std::promise<bool> endlessStopped;         // "/endless" learnt that the reader left
    std::atomic<bool> endlessStarted{false};

    // Dispatch order: echo, block, endless, then the script table; an unknown path gets a bare
    // 404.
    void operator()(const Request& request, ResponseWriter& w) {
        // "/api/X" answers as "/X" does; serve mode runs it on a worker thread instead of a loop.
        Request req = request;
        // Erasing 4 characters keeps the slash, so "/api/echo" becomes "/echo"; a plain "/api"
        // with no slash after it is left as it is.
        if (req.path.starts_with("/api/")) req.path.erase(0, 4);
        if (req.path == "/echo") {
            // Uses the stripped copy for routing but echoes request.path, so a worker-thread
            // answer shows the "/api/..." path that was sent.
            std::string out = req.method + " " + request.path + " ?" + req.rawQuery + "\n";
            for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
            out += "body=" + req.body;
            w.header().set("Content-Type", "text/plain");
            w.write(out);
            return;
        }
        if (req.path == "/block") {
            // Holds the calling thread, whether an event loop or a worker, until release is set.
            released.wait();
            w.write("unblocked");
            return;
        }
        if (req.path == "/endless") {
            // Any later "/endless" call returns at once without writing.
            if (endlessStarted.exchange(true)) return;
            std::string piece(16384, 'e');
            // Bounded to 10 s so the handler ends even if its writes never fail.
            for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
                // write() returning false is the signal that the reader left; the promise then
                // reports true.
                if (!w.write(piece)) {
                    endlessStopped.set_value(true);
                    return;
                }
            }
            // The time ran out with every write accepted, which the test counts as failure.
            endlessStopped.set_value(false);
            return;
        }
        auto it = scripts().find(req.path);
        if (it == scripts().end()) {
            w.writeHeader(404);
            return;
        }
        const Script& s = it->second;
        // Throws before any header is written, which the tests expect the server to turn into a
        // 500 answer.
        if (s.end == Script::throwAtOnce) throw std::runtime_error("handler failed");
        // Set before writeHeader so that the length becomes part of the sent header.
        if (s.contentLength) w.header().set("Content-Length", s.contentLength);
        w.header().set("Content-Type", "text/plain");
        w.writeHeader(s.status);
        for (const auto& p : s.pieces) w.write(p);
        // Cuts the answer short after the pieces; the tests expect an incomplete body and a closed
        // connection.
        if (s.end == Script::abort) w.abort();
        // Throws after bytes have gone out, so the answer cannot be replaced by a 500 and must end
        // incomplete.
        if (s.end == Script::throwAfter) throw std::runtime_error("handler failed");
    }
};

// The real handler over `tree`, with no relay and no browser.
Handler treeHandler(const MapTree& tree) {
    return assetHandler({.files = &tree,
                         .settings = {"http://127.0.0.1:9", "http://127.0.0.1:9"},
                         .relay = nullptr,
                         .openBrowser = nullptr});
}

// Starts a server over a FixtureHandler that outlives it.
struct FixtureServer {
    // Declared before server, so it is built first and destroyed after the server has stopped; no
    // handler call can reach a destroyed fixture.
    FixtureHandler fixture;
    RunningServer server;
    explicit FixtureServer(ServeLimits limits = {})
        : server([this](const Request& r, ResponseWriter& w) { fixture(r, w); }, limits) {}
};

// ---------------------------------------------------------------------------------------------

TEST(ServeAddress, AcceptsLoopbackLiteralsOnly) {
    // authorityAt8080 is the expected authority when an accepted address is printed with port 8080
    // instead of its own.
    struct Case {
        const char* text;
        bool ok;
        const char* authorityAt8080;  // for accepted ones
    };
    const Case cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1:8080"},
        {"127.0.0.1:65535", true, "127.0.0.1:8080"},
        {"127.1.2.3:80", true, "127.1.2.3:8080"},
        {"[::1]:0", true, "[::1]:8080"},
        {"[0:0:0:0:0:0:0:1]:0", true, "[::1]:8080"},  // canonical form, as browsers send it
        {"0.0.0.0:8080", false, nullptr},
        {"192.168.1.10:8080", false, nullptr},
        {"128.0.0.1:8080", false, nullptr},
        {"[::]:8080", false, nullptr},
        {"[::ffff:127.0.0.1]:8080", false, nullptr},
        {"localhost:8080", false, nullptr},
        {"::1:8080", false, nullptr},
        {"127.0.0.1", false, nullptr},
        {"127.0.0.1:", false, nullptr},
        {"127.0.0.1:65536", false, nullptr},
        {"127.0.0.1:-1", false, nullptr},
        {"127.0.0.1:80x", false, nullptr},
        {"127.0.0.1 :80", false, nullptr},
        {"", false, nullptr},
    };
    // Every case checks acceptance; accepted ones must print the expected authority and rejected
    // ones must leave a reason in why.
    for (const Case& c : cases) {
        std::string why;
        auto parsed = parseLoopbackAddress(c.text, &why);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(authorityOf(*parsed, 8080), c.authorityAt8080) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(ServeStart, RefusesNonLoopbackAndBusyAddresses) {
    Handler h = [](const Request&, ResponseWriter& w) { w.write("x"); };
    // The constructor throws for a non-loopback address, while runServe reports the same refusal
    // with exit code 1.
    EXPECT_THROW(LoopbackServer(h, "0.0.0.0:0"), std::runtime_error);
    EXPECT_EQ(runServe(h, "10.0.0.1:0"), 1);

    // Holds the port bound for the rest of the test, so a second bind to it by runServe must fail.
    LoopbackServer taken(h, "127.0.0.1:0");
    EXPECT_EQ(runServe(h, "127.0.0.1:" + std::to_string(taken.port())), 1);
}

TEST(ServeHost, OnlyOwnAuthorityIsServed) {
    FixtureServer s;
    const std::string own = s.server.host();
    const std::string port = std::to_string(s.server.port());
    struct Case {
        std::string hostLines;
        int status;
    };
    // Only the server's exact authority is served, whatever the case of the header name. Other
    // names, other ports, a missing port and suffixes get 403, and a missing or repeated Host gets
    // 400.
    const Case cases[] = {
        {"Host: " + own + "\r\n", 200},
        {"host: " + own + "\r\n", 200},
        {"Host: evil.example:" + port + "\r\n", 403},  // a rebound name
        {"Host: localhost:" + port + "\r\n", 403},
        {"Host: 127.0.0.1:1\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: " + own + ".evil.example\r\n", 403},
        {"", 400},
        {"Host: " + own + "\r\nHost: " + own + "\r\n", 400},
    };
    // A new connection for each case, because refused requests close theirs.
    for (const Case& c : cases) {
        Client client(s.server.port());
        client.send("GET /small HTTP/1.1\r\n" + c.hostLines + "\r\n");
        Answer a = client.read();
        EXPECT_EQ(a.status, c.status) << c.hostLines;
        if (c.status == 200) {
            EXPECT_EQ(a.body, "hello");
        } else {
            // Refusals come as UTF-8 plain text, and the connection must close after them.
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_NE(a.body, "hello");
            EXPECT_TRUE(client.closedWithin(2s)) << c.hostLines;
        }
    }
}

TEST(ServeRequest, HandlerSeesMethodDecodedPathRawQueryHeadersAndBody) {
    FixtureServer s;
    const std::string host = s.server.host();
    struct Case {
        std::string request;
        std::string echo;
    };
    // "/%65ch%6f" decodes to "/echo", while the query stays raw, with %2F, "+", a second "?" and
    // "#" kept. A bare "?" gives an empty query.
    const Case cases[] = {
        {get("/echo", host), "GET /echo ?\nHost: " + host + "\nbody="},
        {get("/%65ch%6f?a=%2F+b&c=d?e#", host), "GET /echo ?a=%2F+b&c=d?e#\nHost: " + host + "\nbody="},
        {get("/echo?", host), "GET /echo ?\nHost: " + host + "\nbody="},
        {"PURGE /echo HTTP/1.1\r\nX-A: 1\r\nHost: " + host + "\r\nX-B: 2\r\nx-a: 3\r\n\r\n",
         // Repeated names keep their order (fields of other names may be regrouped).
         "PURGE /echo ?\nX-A: 1\nx-a: 3\nHost: " + host + "\nX-B: 2\nbody="},
        {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 7\r\n\r\na=b&c=d",
         "POST /echo ?\nHost: " + host + "\nContent-Length: 7\nbody=a=b&c=d"},
        {"POST /echo HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "POST /echo ?\nHost: " + host + "\nTransfer-Encoding: chunked\nbody=hello world"},
    };
    // All on one connection, alternating between loop and worker: each answer must leave the
    // connection ready for the next request.
    Client client(s.server.port());
    // The (i + round) % 2 flip runs each case once on the loop and once on a worker over the two
    // rounds.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            std::string request = c.request, echo = c.echo;
            if ((i + round) % 2 == 1) {
                // The same request on a worker thread: the handler sees "/api/..." as sent.
                request.replace(request.find(" /"), 2, " /api/");
                echo.replace(echo.find(" /"), 2, " /api/");
            }
            ASSERT_TRUE(client.send(request));
            Answer a = client.read();
            EXPECT_EQ(a.status, 200) << request;
            EXPECT_EQ(a.body, echo) << request;
        }
    }
}

TEST(ServeRequest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
    FixtureServer s;
    Client client(s.server.port());
    // The body is held back until the client has seen the server's interim answer.
    client.send("PUT /echo HTTP/1.1\r\nHost: " + s.server.host() + "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The 100 Continue is a bodiless message of its own, so one read() returns it alone.
    Answer interim = client.read();
    EXPECT_EQ(interim.status, 100);
    client.send("data");
    Answer a = client.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("body=data"), std::string::npos);
}

TEST(ServeConnection, KeepAliveServesSeveralAndPipelinedRequests) {
    FixtureServer s;
    const std::string host = s.server.host();
    Client client(s.server.port());
    for (int i = 0; i < 3; ++i) {
        client.send(get("/small", host));
        Answer a = client.read();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "hello");
        EXPECT_EQ(a.header("content-length"), "5");  // small: held and sent with its length
    }
    // Six requests in a single send, mixing loop and worker. Answers must come back in order, and
    // the last asks for the connection to close.
    client.send(get("/api/small", host) + get("/length", host) + get("/api/many", host) + get("/many", host) +
                get("/api/length", host) + get("/small", host, "Connection: close\r\n"));
    EXPECT_EQ(client.read().body, "hello");
    EXPECT_EQ(client.read().body, "hello world");
    EXPECT_EQ(client.read().body, joined(manyPieces()));
    EXPECT_EQ(client.read().body, joined(manyPieces()));
    EXPECT_EQ(client.read().body, "hello world");
    Answer last = client.read();
    EXPECT_EQ(last.body, "hello");
    EXPECT_EQ(last.header("connection"), "close");
    // After the Connection: close answer the server itself must end the connection.
    EXPECT_TRUE(client.closedWithin(2s));
}

TEST(ServeResponse, AnswersAreFramedAsTheHandlerWroteThem) {
    FixtureServer s;
    const std::string host = s.server.host();
    struct Case {
        const char* path;
        int status;
        std::string body;        // for complete answers: all of it; else a prefix of what came
        bool complete;
        const char* framing;     // "length N", "chunked", or "none" (status without body)
    };
    const Case cases[] = {
        {"/small", 200, "hello", true, "length 5"},
        {"/empty", 200, "", true, "length 0"},
        {"/many", 200, joined(manyPieces()), true, "chunked"},
        {"/large-first", 200, std::string(100000, 'x') + "tail", true, "chunked"},
        {"/length", 200, "hello world", true, "length 11"},
        {"/length-bogus", 200, "hello", true, "length 5"},  // an unusable length is not repeated
        {"/length-excess", 200, "abcd", true, "length 4"},
        {"/length-short", 200, "only this", false, "length 100"},
        {"/abort-held", 200, "partial", false, "chunked"},
        {"/abort-streamed", 200, std::string(20000, 'y'), false, "chunked"},
        {"/abort-length", 200, "part", false, "length 100"},
        {"/no-content", 204, "", true, "none"},
        {"/throws", 500, "Internal Server Error\n", true, "length 22"},
        {"/throws-late", 200, std::string(20000, 'q'), false, "chunked"},
    };
    // Every case runs on both paths, on the event loop and on a worker thread.
    for (const char* prefix : kPrefixes)
    for (const Case& c : cases) {
        const std::string path = prefix + std::string(c.path);
        SCOPED_TRACE(path);
        // A fresh connection per case, since incomplete answers end theirs.
        Client client(s.server.port());
        client.send(get(path, host));
        Answer a = client.read();
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.complete, c.complete) << c.path;
        if (c.complete) {
            EXPECT_EQ(a.body, c.body) << c.path;
        } else {
            // How much of a cut-off body arrives before the close varies, so only the expected
            // prefix is checked.
            EXPECT_EQ(a.body.substr(0, c.body.size()), c.body) << c.path;
        }
        // Chunked wins, then Content-Length with its value, else "none", e.g. "length 5" for
        // /small.
        std::string framing = a.chunked() ? "chunked" : a.has("content-length") ? "length " + a.header("content-length") : "none";
        EXPECT_EQ(framing, c.framing) << c.path;
        // Both framings at once would leave a client unable to tell where the body ends.
        EXPECT_FALSE(a.chunked() && a.has("content-length")) << c.path;

        // "/length-excess" is complete at 4 bytes, but the handler wrote 8, so that connection has
        // to end too.
        if (!c.complete || std::string_view(c.path) == "/length-excess") {
            // The connection cannot carry another answer: it must end, not go on.
            EXPECT_TRUE(client.closedWithin(2s)) << c.path;
        } else {
            // A complete answer must leave the connection able to serve the next request.
            client.send(get("/small", host));
            EXPECT_EQ(client.read().body, "hello") << "after " << c.path;
        }
    }
}

TEST(ServeResponse, HeadGetsTheHeaderOfTheGetWithoutBody) {
    FixtureServer s;
    const std::string host = s.server.host();
    struct Case {
        const char* path;
        std::string length;
    };
    // A GET for /many comes chunked, but its HEAD must carry the full length, 96890 bytes, and no
    // chunked coding.
    const Case cases[] = {
        {"/small", "5"},
        {"/length", "11"},
        {"/many", std::to_string(joined(manyPieces()).size())},
    };
    Client client(s.server.port());
    for (const char* prefix : kPrefixes)
    for (const Case& c : cases) {
        client.send("HEAD " + std::string(prefix) + c.path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        // head=true keeps the parser from waiting for the announced body.
        Answer a = client.read(/*head=*/true);
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.header("content-length"), c.length) << c.path;
        EXPECT_FALSE(a.chunked()) << c.path;
        // Any body byte would be read as the start of the next answer.
        client.send(get("/small", host));
        EXPECT_EQ(client.read().body, "hello") << "after HEAD " << c.path;
    }
}

TEST(ServeResponse, Http10ClientsGetNoChunkedCoding) {
    FixtureServer s;
    const std::string host = s.server.host();
    {
        Client client(s.server.port());
        // HTTP/1.0 without keep-alive: no chunked coding, and the body is delimited by the close.
        client.send("GET /many HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
        Answer a = client.read();
        EXPECT_FALSE(a.chunked());
        EXPECT_EQ(a.body, joined(manyPieces()));  // ends with the connection
        EXPECT_TRUE(client.closedWithin(2s));
    }
    {
        Client client(s.server.port());
        // An HTTP/1.0 keep-alive is honoured once; the next 1.0 request without it must get an
        // answer and then a close.
        client.send("GET /small HTTP/1.0\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n");
        Answer a = client.read();
        EXPECT_EQ(a.body, "hello");
        EXPECT_EQ(lower(a.header("connection")), "keep-alive");
        client.send("GET /length HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(client.read().body, "hello world");
        EXPECT_TRUE(client.closedWithin(2s));
    }
}

// The real handler over a small tree: hostile input gets an error or the start page, never a
// crash and never a file outside the tree.
TEST(ServeHostileInput, ErrorsOrStartPageNeverOutsideTheTree) {
    // Files outside frontend/dist hold SECRET markers; any of them in an answer would show a path
    // escaping the served tree.
    const MapTree tree({
        {"frontend/dist/index.html", "<html><head><title>start</title></head></html>"},
        {"frontend/dist/assets/app.js", "console.log(1)"},
        {"frontend/secret.txt", "SECRET-1"},
        {"secret.txt", "SECRET-2"},
        {"etc/passwd", "SECRET-3"},
    });
    RunningServer server(treeHandler(tree));
    const std::string host = server.host();
    const std::string hostLine = "Host: " + host + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: no answer, the connection just ends
        bool startPage;
    };
    const Case cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n", 400, false},
        {"no version", "GET /\r\n" + hostLine + "\r\n", 400, false},
        {"space in target", "GET /a b HTTP/1.1\r\n" + hostLine + "\r\n", 400, false},
        {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n") + hostLine + "\r\n", 400, false},
        {"version 2", "GET / HTTP/2.0\r\n" + hostLine + "\r\n", 400, false},
        {"absolute form", "GET http://" + host + "/ HTTP/1.1\r\n" + hostLine + "\r\n", 400, false},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + hostLine + "\r\n", 400, false},
        {"huge header", "GET / HTTP/1.1\r\n" + hostLine + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431, false},
        {"huge target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + hostLine + "\r\n", 431, false},
        {"many headers", "GET / HTTP/1.1\r\n" + hostLine + [] {
             std::string h;
             for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
         }() + "\r\n", 431, false},
        {"body over the limit", "POST / HTTP/1.1\r\n" + hostLine + "Content-Length: 67108865\r\n\r\n", 413, false},
        {"chunk over the limit", "POST / HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", 413, false},
        {"bad length", "POST / HTTP/1.1\r\n" + hostLine + "Content-Length: 12x\r\n\r\n", 400, false},
        {"two lengths", "POST / HTTP/1.1\r\n" + hostLine + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, false},
        {"bad chunk", "POST / HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false},
        {"bad escape", "GET /assets/%zz.js HTTP/1.1\r\n" + hostLine + "\r\n", 400, false},
        {"cut escape", "GET /assets/app.js%2 HTTP/1.1\r\n" + hostLine + "\r\n", 400, false},
        {"header without colon", "GET / HTTP/1.1\r\n" + hostLine + "NoColon\r\n\r\n", 400, false},
        {"unknown method", "BREW / HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"dot dot", "GET /../../secret.txt HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"escaped dot dot", "GET /%2e%2e/%2e%2e/secret.txt HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"escaped slashes", "GET /admin/..%2f..%2fsecret.txt HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"backslashes", "GET /assets/..%5c..%5c..%5cetc%5cpasswd HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"deep climb", "GET /a/b/../../../../../etc/passwd HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"escaped nul", "GET /assets/app.js%00.png HTTP/1.1\r\n" + hostLine + "\r\n", 200, true},
        {"cut off head", "GET / HTTP/1.1\r\n" + hostLine, 0, false},
        {"cut off body", "POST / HTTP/1.1\r\n" + hostLine + "Content-Length: 10\r\n\r\nabc", 0, false},
    };
    // Each case runs twice. The worker variant first sends "/api/warm-up", so the hostile request
    // is then read on the worker thread.
    for (bool onWorker : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(onWorker ? "read by a worker thread" : "read by the event loop");
        Client client(server.port());
        if (onWorker) {
            client.send(get("/api/warm-up", host));
            ASSERT_EQ(client.read().status, 200) << c.name;
        }
        client.send(c.request);
        // For the cut-off cases the half-close makes the server see the end of input; status 0
        // then means it ended the connection with no answer.
        if (c.status == 0) client.shutdownWrite();  // the rest never comes
        Answer a = client.read();
        EXPECT_EQ(a.status, c.status) << c.name;
        // Checked for every case, including refusals and start pages.
        EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << c.name;
        if (c.startPage) {
            EXPECT_NE(a.body.find("<title>start</title>"), std::string::npos) << c.name;
        }
        // Every non-200 outcome, including no answer at all, must end the connection.
        if (c.status != 200) {
            EXPECT_TRUE(client.closedWithin(3s)) << c.name;
        }
    }
    // And the server still answers.
    Client client(server.port());
    client.send(get("/assets/app.js", host));
    Answer a = client.read();
    EXPECT_EQ(a.body, "console.log(1)");
    EXPECT_EQ(a.header("content-type"), "application/javascript");
}

TEST(ServeResponse, UntypedAnswersAreSniffed) {
    const MapTree tree(std::map<std::string, std::string, std::less<>>{
        {"frontend/dist/index.html", "<!DOCTYPE html><html><head></head></html>"}});
    RunningServer server(treeHandler(tree));
    Client client(server.port());
    // The handler gives the fallback page no type, so the server must sniff it from the body.
    client.send(get("/admin/workspace/chat", server.host()));  // fallback page, no type from the handler
    Answer a = client.read();
    EXPECT_EQ(a.status, 200);
    // rfind at position 0 tests for a prefix, so a charset suffix after "text/html" is allowed.
    EXPECT_EQ(a.header("content-type").rfind("text/html", 0), 0u) << a.header("content-type");
}

// Serve mode relays on its event loops: the same exchange as the handler's relay, with the
// answer written without blocking, a slow reader pausing the backend's transfer.
TEST(ServeRelay, RelayedOnTheLoopsWithTheRelaysBehaviour) {
    // 8 << 20 is 8388608 bytes, 8 MiB.
    constexpr std::size_t kBig = 8u << 20;
    // A letter from i * 7 shifted by i / 4096, e.g. i = 0 gives 'a', i = 1 gives 'h', i = 4096
    // gives 'v'; a misplaced or repeated block shows up as mismatches.
    auto bigByte = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
    test::TestBackend backend([&](const test::RawRequest& r, test::BackendConnection& c) {
        // The case below expects the answer of "/api/v1/echo?from=moved", so the relay has to
        // follow this 302.
        if (r.target == "/api/v1/moved")
            return c.send(test::TestBackend::answer(302, {{"Location", "/api/v1/echo?from=moved"}}, ""));
        if (r.target == "/uploads/big") {
            // The header announces the full length, then 128 pieces of 64 KiB follow; a failed
            // send stops the transfer.
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n")) return false;
            std::string piece(64 * 1024, '\0');
            for (std::size_t at = 0; at < kBig; at += piece.size()) {
                for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = bigByte(at + i);
                if (!c.send(piece)) return false;
            }
            return true;
        }
        // The default answer is 201, carrying the method, the target and X-Trace back as headers
        // and the request body as the body.
        return c.send(test::TestBackend::answer(
            201, {{"X-Method", r.method}, {"X-Target", r.target}, {"X-Trace", r.header("X-Trace").value_or("")}}, r.body));
    });
    Relay relay({backend.url()});
    // Answers 418, which no case expects, so every answer below must have come through the relay.
    Handler unused = [](const Request&, ResponseWriter& w) { w.writeHeader(418); };
    RunningServer server(unused, {}, &relay);

    struct Case {
        std::string request;
        int status;
        std::map<std::string, std::string> headers;
        std::string body;
    } cases[] = {
        {"POST /api/v1/echo?q=%41 HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Trace: t1\r\nContent-Length: 3\r\n\r\nabc",
         201, {{"x-method", "POST"}, {"x-target", "/api/v1/echo?q=%41"}, {"x-trace", "t1"}}, "abc"},
        {get("/api/v1/moved", server.host()), 201, {{"x-method", "GET"}, {"x-target", "/api/v1/echo?from=moved"}}, ""},
    };
    Client client(server.port());
    for (const auto& c : cases) {  // one connection: each answer leaves it ready for the next
        ASSERT_TRUE(client.send(c.request));
        Answer a = client.read();
        EXPECT_EQ(a.status, c.status) << c.request;
        // operator[] inserts an empty value for a missing header, so the mismatch is reported, not
        // skipped.
        for (const auto& [name, value] : c.headers) EXPECT_EQ(a.headers[name], value) << c.request;
        EXPECT_EQ(a.body, c.body) << c.request;
    }

    // A reader that takes its time gets every byte, in order, on a connection that stays usable.
    Client slow(server.port(), 20s);
    ASSERT_TRUE(slow.send(get("/uploads/big", server.host())));
    std::this_thread::sleep_for(300ms);
    Answer big = slow.read();
    ASSERT_EQ(big.status, 200);
    ASSERT_TRUE(big.complete);
    ASSERT_EQ(big.body.size(), kBig);
    std::size_t wrong = 0;
    // Counts mismatched bytes, so a single wrong byte anywhere fails the test.
    for (std::size_t i = 0; i < kBig; ++i) wrong += big.body[i] != bigByte(i);
    EXPECT_EQ(wrong, 0u);
    // The same connection must still carry a request after the big answer.
    ASSERT_TRUE(slow.send(get("/api/v1/echo", server.host())));
    EXPECT_EQ(slow.read().status, 201);

    // No backend: the relay's own failure answer.
    Relay down({"http://127.0.0.1:" + std::to_string(test::closedPort())});
    RunningServer orphan(unused, {}, &down);
    Client lost(orphan.port());
    ASSERT_TRUE(lost.send(get("/api/v1/x", orphan.host())));
    Answer a = lost.read();
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, "{\"code\":502,\"message\":\"后端服务不可用\"}\n");
}

TEST(ServeConcurrency, BlockedHandlersDoNotHoldOtherConnections) {
    // "/api/" requests go to worker threads; others run on the event loops, which get helper
    // threads when all of theirs are held.
    for (const char* path : {"/block", "/api/block"}) {
        FixtureServer s;
        std::vector<std::unique_ptr<Client>> blocked;
        // More blocked connections than hardware threads; hardware_concurrency() may return 0,
        // which still leaves 3.
        for (unsigned i = 0; i < std::thread::hardware_concurrency() + 3; ++i) {
            blocked.push_back(std::make_unique<Client>(s.server.port()));
            blocked.back()->send(get(path, s.server.host()));
        }
        // Each extra connection must be answered while all the blocked ones are still held.
        for (int i = 0; i < 3; ++i) {  // on whichever loop they land
            Client other(s.server.port());
            other.send(get("/small", s.server.host()));
            EXPECT_EQ(other.read().body, "hello") << path;
        }
        // Wakes every blocked handler at once; each must then finish its own answer.
        s.fixture.release.set_value();
        for (auto& c : blocked) EXPECT_EQ(c->read().body, "unblocked") << path;
    }
}

TEST(ServeConcurrency, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    // Only one connection may be served at a time.
    FixtureServer s(ServeLimits{.maxConnections = 1});
    auto first = std::make_unique<Client>(s.server.port());
    first->send(get("/small", s.server.host()));
    EXPECT_EQ(first->read().body, "hello");

    Client second(s.server.port());
    second.send(get("/small", s.server.host()));
    // The kernel accepts the second connection, but the server sends nothing while the first holds
    // the only slot.
    EXPECT_TRUE(second.silentFor(300ms));
    // Closing the first socket frees the slot, and the waiting request must then be served.
    first.reset();
    EXPECT_EQ(second.read().body, "hello");
}

TEST(ServeConcurrency, WriteReportsAReaderThatLeft) {
    FixtureServer s;
    auto stopped = s.fixture.endlessStopped.get_future();
    {
        Client client(s.server.port());
        client.send(get("/endless", s.server.host()));
        // A first byte shows that the handler is already writing.
        EXPECT_FALSE(client.silentFor(5s));  // the answer has started
    }  // the client closes without reading the rest
    // The handler gives up after 10 s, so a result within 8 s means a write failed once the client
    // closed.
    ASSERT_EQ(stopped.wait_for(8s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
}

TEST(ServeTimeouts, IdleAndTricklingConnectionsAreClosed) {
    ServeLimits limits;
    // The idle limit is shorter than the request limit, so a trickling request is ended by the
    // request timeout, not the idle one.
    limits.idleTimeout = 200ms;
    limits.requestTimeout = 400ms;
    FixtureServer s(limits);
    for (const char* prefix : kPrefixes) {
        SCOPED_TRACE(prefix);
        const std::string first = prefix + std::string("/small");
        {
            Client client(s.server.port());
            client.send(get(first, s.server.host()));
            EXPECT_EQ(client.read().body, "hello");
            // The limits are short, so the close must come well within 4 s of the answer.
            EXPECT_TRUE(client.closedWithin(4s));  // idle after an answer
        }
        {
            // A byte every 100 ms: each read succeeds, the request as a whole is too slow.
            Client client(s.server.port());
            client.send(get(first, s.server.host()));
            EXPECT_EQ(client.read().body, "hello");
            std::string request = get("/small", s.server.host());
            bool closed = false;
            auto until = std::chrono::steady_clock::now() + 5s;
            for (std::size_t i = 0; !closed && std::chrono::steady_clock::now() < until; ++i) {
                // Sends the next request one byte at a time, but replaces its final "\r\n" with
                // 'X' bytes, so the head never completes however long the trickle runs.
                client.send(std::string(1, i < request.size() - 2 ? request[i] : 'X'));
                // Waiting 100 ms for a close also sets the pace of one byte per 100 ms.
                closed = client.closedWithin(100ms);
            }
            EXPECT_TRUE(closed);
        }
    }
    Client silent(s.server.port());
    // A connection that never sends anything must still be closed by the timeouts.
    EXPECT_TRUE(silent.closedWithin(3s));  // never sends anything
}

TEST(ServeStop, StopEndsIdleConnectionsAndRunReturns) {
    FixtureServer s;
    Client idle(s.server.port());
    idle.send(get("/small", s.server.host()));
    EXPECT_EQ(idle.read().body, "hello");
    // stop() runs on another thread and must return within 5 s even with an idle connection still
    // open.
    auto stopped = std::async(std::launch::async, [&] { s.server.stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(idle.closedWithin(1s));
}

TEST(ServeBuffer, DrivesTheSameParsingFromMemory) {
    // The handler echoes r.path, so the output shows how each target was decoded.
    Handler h = [](const Request& r, ResponseWriter& w) { w.write("path=" + r.path); };
    std::string out = serveBuffer(h,
                                  "GET /a%20b HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"
                                  "GET /c HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"
                                  "GET /d HTTP/1.1\r\nHost: elsewhere\r\n\r\n"
                                  "GET /never HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
                                  "127.0.0.1:1");
    EXPECT_NE(out.find("path=/a b"), std::string::npos);
    EXPECT_NE(out.find("path=/c"), std::string::npos);
    EXPECT_NE(out.find("HTTP/1.1 403 Forbidden"), std::string::npos);
    // Processing stops at the refusal, so the fourth request is never handled.
    EXPECT_EQ(out.find("/never"), std::string::npos);  // nothing is served after a refusal
}

// ---------------------------------------------------------------------------------------------
// The real program: `velmora-host --serve`.

struct Child {
    // Child process id and the read end of the pipe carrying its stderr.
    pid_t pid = -1;
    int stderrFd = -1;
};

// Starts the program with "--serve address", its stderr sent into a pipe the test can read.
Child spawnHost(const std::string& address) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stderr becomes the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string exe = VELMORA_HOST_EXE;
    // posix_spawn takes non-const argument pointers, hence the casts; the strings live until the
    // call returns.
    std::vector<char*> argv = {exe.data(), const_cast<char*>("--serve"), const_cast<char*>(address.c_str()), nullptr};
    Child c;
    int rc = posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    // The caller owns this descriptor and closes it.
    c.stderrFd = pipeFds[0];
    return c;
}

// Reads stderr until `n` lines or the end.
std::vector<std::string> readLines(int fd, std::size_t n) {
    std::vector<std::string> lines;
    std::string current;
    char ch;
    while (lines.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &ch, 1) != 1) break;
        if (ch == '\n') lines.push_back(std::exchange(current, {}));
        else current.push_back(ch);
    }
    return lines;
}

// Polls every 10 ms for up to 1000 tries, about 10 s. It returns the exit code, or 128 plus the
// signal number, e.g. 143 for SIGTERM; on timeout it kills and reaps the child and returns -1.
int waitExit(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ServeProgram, ServesUntilSignalledAndExitsZero) {
    for (int signal : {SIGTERM, SIGINT}) {
        Child host = spawnHost("127.0.0.1:0");
        // The first stderr line announces the listening address; its port is read from it.
        auto lines = readLines(host.stderrFd, 1);
        ASSERT_EQ(lines.size(), 1u);
        const std::string marker = "[serve] listening on http://127.0.0.1:";
        auto at = lines[0].find(marker);
        ASSERT_NE(at, std::string::npos) << lines[0];
        // stoi stops at the first character after the port's digits.
        int port = std::stoi(lines[0].substr(at + marker.size()));

        {
            Client client(static_cast<std::uint16_t>(port));
            client.send(get("/", "127.0.0.1:" + std::to_string(port)));
            Answer a = client.read();
            EXPECT_TRUE(a.status == 200 || a.status == 404) << a.status;  // 404 when no UI was embedded
            ::kill(host.pid, signal);
            EXPECT_EQ(waitExit(host.pid), 0) << "signal " << signal;
        }
        ::close(host.stderrFd);
    }
}

TEST(ServeProgram, BadAddressOrBusyPortExitsOneWithOneLine) {
    Handler h = [](const Request&, ResponseWriter& w) { w.write("x"); };
    // Holds a port bound so the child's bind to it fails.
    LoopbackServer taken(h, "127.0.0.1:0");
    for (std::string address : {std::string("0.0.0.0:8080"), "127.0.0.1:" + std::to_string(taken.port())}) {
        Child host = spawnHost(address);
        // Asks for two lines but expects one, so the end of the stream at exit shows that only one
        // line was written.
        auto lines = readLines(host.stderrFd, 2);
        // Both the non-loopback address and the busy port must end the program with exit code 1.
        EXPECT_EQ(waitExit(host.pid), 1) << address;
        ASSERT_EQ(lines.size(), 1u) << address;
        EXPECT_NE(lines[0].find("[serve]"), std::string::npos) << lines[0];
        ::close(host.stderrFd);
    }
}

}  // namespace
}  // namespace velmora
