// The relay against real loopback backends: what reaches the backend byte for byte, what
// reaches the page's writer, and how failures, time-outs and large answers end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "relay.hpp"
#include "test_backend.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::BackendConnection;
using test::RawRequest;
using test::TestBackend;
using FieldList = std::vector<std::pair<std::string, std::string>>;

// Keeps what the page would receive; can count a body instead of keeping it, and can play a
// reader that goes away after some pieces.
class RecordingWriter : public ResponseWriter {
public:
    // readerLeavesAfter makes writeBody report failure once that many pieces have arrived, as a
    // page that stops reading would; the default SIZE_MAX is never reached.
    explicit RecordingWriter(bool keepBody = true, size_t readerLeavesAfter = SIZE_MAX)
        : ResponseWriter(false), keepBody_(keepBody), readerLeavesAfter_(readerLeavesAfter) {}

    int commits = 0;
    int committedStatus = 0;
    FieldList committedHeaders;
    std::string body;
    size_t bytes = 0;
    size_t pieces = 0;

protected:
    void commitHeader(int status, const Headers& headers) override {
        ++commits;
        committedStatus = status;
        // Copies the fields in order with duplicates, so tests compare the exact list the page
        // would see.
        committedHeaders.assign(headers.begin(), headers.end());
    }
    bool writeBody(std::string_view piece) override {
        ++pieces;
        bytes += piece.size();
        if (keepBody_) body.append(piece);
        // With readerLeavesAfter 1, the first piece sets pieces to 1 and 1 < 1 is false, so the
        // relay is told to stop after one piece.
        return pieces < readerLeavesAfter_;
    }
    void abortBody() override {}

private:
    bool keepBody_;
    size_t readerLeavesAfter_;
};

Request makeRequest(std::string method, std::string path, std::string rawQuery = {}, FieldList headers = {},
                    std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.rawQuery = std::move(rawQuery);
    // add, not set, so repeated and differently cased names reach the relay as separate fields.
    for (auto& [n, v] : headers) r.headers.add(n, v);
    r.body = std::move(body);
    return r;
}

// Answers every request with "METHOD <body size>"; a HEAD gets the head of that answer.
bool echo(const RawRequest& req, BackendConnection& c) {
    std::string text = req.method + " " + std::to_string(req.body.size());
    std::string answer = TestBackend::answer(200, {{"Content-Type", "text/plain"}}, text);
    // Removing the text leaves a HEAD answer whose Content-Length still names the text's size, as
    // for the GET it mirrors.
    if (req.method == "HEAD") answer.resize(answer.size() - text.size());
    return c.send(answer);
}

// The two failure bodies: one for a backend that cannot be reached or answered too late, one for a
// request the relay could not build.
const std::string kUnreachable = "{\"code\":502,\"message\":\"后端服务不可用\"}\n";
const std::string kBuildFailed = "{\"code\":502,\"message\":\"代理请求失败\"}\n";

// The failure answer must carry exactly these two fields, in this order, and nothing from the
// request.
void expectFailureAnswer(const RecordingWriter& w, const std::string& body) {
    EXPECT_EQ(w.committedStatus, 502);
    EXPECT_EQ(w.committedHeaders, (FieldList{{"Content-Type", "text/plain; charset=utf-8"},
                                             {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(w.body, body);
}

// Resident memory in KiB from the VmRSS line of /proc/self/status, read as the number after
// "VmRSS:"; -1 if no such line exists.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Connection, Transfer-Encoding and Host are dropped whatever their case; Host is replaced by the
// backend's own address. All other fields keep their order and duplicates in both directions, and
// the chunked body arrives decoded as "hello world".
TEST(RelayTest, HopHeadersDroppedInAnyCaseAndTheRestKeptInOrderBothWays) {
    TestBackend backend([](const RawRequest&, BackendConnection& c) {
        return c.send(
            "HTTP/1.1 200 OK\r\n"
            "X-B: 1\r\n"
            "Connection: keep-alive\r\n"
            "Set-Cookie: a=1\r\n"
            "TRANSFER-ENCODING: chunked\r\n"
            "Set-Cookie: b=2\r\n"
            "x-b: 2\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    Relay relay({backend.url()});
    RecordingWriter w;
    // Fields set on the writer before the relay runs: X-B is one the backend also sends, X-Keep is
    // not.
    w.header().set("X-B", "held before");
    w.header().set("X-Keep", "yes");
    relay.proxyAPI(makeRequest("GET", "/api/v1/x", {},
                               {{"HOST", "evil.example"},
                                {"X-Request-ID", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
                                {"connection", "keep-alive"},
                                {"Authorization", "Bearer t0k"},
                                {"x-multi", "1"},
                                {"Transfer-Encoding", "chunked"},
                                {"Accept", "application/json"},
                                {"X-Multi", "2"},
                                {"User-Agent", "WebKit"},
                                {"Cookie", "a=1"},
                                {"X-Empty", ""}}),
                   w);

    auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers, (FieldList{{"Host", "127.0.0.1:" + std::to_string(backend.port())},
                                          {"X-Request-ID", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
                                          {"Authorization", "Bearer t0k"},
                                          {"x-multi", "1"},
                                          {"Accept", "application/json"},
                                          {"X-Multi", "2"},
                                          {"User-Agent", "WebKit"},
                                          {"Cookie", "a=1"},
                                          {"X-Empty", ""}}))
        << reqs[0].head;

    EXPECT_EQ(w.commits, 1);
    EXPECT_EQ(w.committedStatus, 200);
    // The page keeps X-Keep, loses its earlier X-B, and gets the backend's fields after it in the
    // backend's order.
    EXPECT_EQ(w.committedHeaders, (FieldList{{"X-Keep", "yes"},
                                             {"X-B", "1"},
                                             {"Set-Cookie", "a=1"},
                                             {"Set-Cookie", "b=2"},
                                             {"x-b", "2"},
                                             {"Content-Type", "application/json"}}));
    EXPECT_EQ(w.body, "hello world");
    EXPECT_FALSE(w.aborted());
}

// The raw query goes out unchanged, while the decoded path is escaped only where a character
// cannot stand in a path: a space becomes %20, "?" %3F, "#" %23, "%" %25, and non-ASCII bytes are
// escaped as UTF-8, while sub-delimiters stay as they are and ".." is not resolved.
TEST(RelayTest, QueryPassesByteForByteAndThePathIsEscapedOnlyWhereItMustBe) {
    struct Case {
        std::string path, rawQuery, onTheWire;
    };
    const Case cases[] = {
        {"/api/v1/users", "a=%2F%20x&b=%E4%B8%AD+c&empty=&&flag", "/api/v1/users?a=%2F%20x&b=%E4%B8%AD+c&empty=&&flag"},
        {"/api/v1/search", "q=a?b/c%3F%23", "/api/v1/search?q=a?b/c%3F%23"},
        {"/uploads/a b/中.png", "", "/uploads/a%20b/%E4%B8%AD.png"},
        // A decoded "?" or "#" stays in the path; a decoded "%" stays a percent sign.
        {"/api/v1/x?y#z", "k=v", "/api/v1/x%3Fy%23z?k=v"},
        {"/uploads/100%.png", "", "/uploads/100%25.png"},
        {"/api/v1/a;b=c:d@e!$&'()*+,~_-.", "", "/api/v1/a;b=c:d@e!$&'()*+,~_-."},
        {"/api/v1/\"<>\\^`{|}\x01\x7f", "", "/api/v1/%22%3C%3E%5C%5E%60%7B%7C%7D%01%7F"},
        {"/uploads/../api/v1/x", "", "/uploads/../api/v1/x"},
    };
    TestBackend backend(echo);
    Relay relay({backend.url()});
    for (const auto& c : cases) {
        RecordingWriter w;
        relay.proxyAPI(makeRequest("GET", c.path, c.rawQuery), w);
        EXPECT_EQ(w.committedStatus, 200) << c.path;
        auto reqs = backend.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs.back().target, c.onTheWire) << c.path;
    }
}

TEST(RelayTest, BodiesGoWithTheirExactLengthNeverChunked) {
    // Seven bytes with NULs, 0xff and CR LF, built with an explicit length so the NULs stay.
    std::string binary("a\0b\0\xff\r\n", 7);
    std::string big(2 * 1024 * 1024, '\0');
    // A fixed seed gives the same 2 MiB of random bytes on every run.
    std::mt19937 rng(7);
    for (char& ch : big) ch = static_cast<char>(rng());

    struct Case {
        std::string method;
        std::string body;
        FieldList headers;
        std::optional<std::string> contentLength;  // nullopt: no Content-Length on the wire
    };
    // GET, HEAD, DELETE and OPTIONS with no body send no Content-Length, an empty POST sends "0",
    // and a length claimed by the page is replaced by the real one.
    const Case cases[] = {
        {"GET", "", {}, std::nullopt},
        {"HEAD", "", {}, std::nullopt},
        {"DELETE", "", {}, std::nullopt},
        {"POST", "", {}, "0"},
        {"POST", binary, {}, "7"},
        {"POST", big, {{"Content-Type", "application/octet-stream"}}, std::to_string(big.size())},
        {"PUT", "x", {}, "1"},
        {"PATCH", "{\"a\":1}", {{"Content-Type", "application/json"}}, "7"},
        // The length on the wire is that of the body, whatever the page claimed.
        {"POST", "abc", {{"Content-Length", "999"}}, "3"},
        {"OPTIONS", "", {}, std::nullopt},
    };
    TestBackend backend(echo);
    Relay relay({backend.url()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " body of " + std::to_string(c.body.size()));
        RecordingWriter w;
        relay.proxyAPI(makeRequest(c.method, "/api/v1/echo", {}, c.headers, c.body), w);
        auto reqs = backend.requests();
        ASSERT_FALSE(reqs.empty());
        const RawRequest& got = reqs.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body);
        // The body must arrive with a plain Content-Length, never chunked and never behind an
        // Expect header.
        EXPECT_FALSE(got.chunked);
        EXPECT_EQ(got.count("Transfer-Encoding"), 0u);
        EXPECT_EQ(got.count("Expect"), 0u);
        EXPECT_EQ(got.count("Content-Length"), c.contentLength ? 1u : 0u) << got.head;
        EXPECT_EQ(got.header("Content-Length"), c.contentLength);
        // Nothing the page did not send: no Accept, and no Content-Type unless the page set one.
        EXPECT_EQ(got.count("Accept"), 0u);
        // A Content-Type is expected only in the cases whose first header sets one.
        EXPECT_EQ(got.count("Content-Type"), c.headers.empty() || c.headers[0].first != "Content-Type" ? 0u : 1u);

        std::string text = c.method + " " + std::to_string(c.body.size());
        EXPECT_EQ(w.committedStatus, 200);
        EXPECT_EQ(w.body, c.method == "HEAD" ? "" : text);
        // The writer receives the backend's Content-Length, the size of the echo text, also for
        // HEAD, whose answer keeps the head of the GET answer.
        EXPECT_EQ(w.header().get("Content-Length"), std::to_string(text.size()));
    }
}

// Statuses from 204 to 500 reach the page with their bodies and types. The 103 answer comes before
// the final 200, and its Link field must not reach the page. Each exchange logs "[proxy] URL →
// status".
TEST(RelayTest, EveryBackendStatusPassesWithItsBody) {
    struct Case {
        std::string path;
        std::string raw;  // the backend's answer on the wire
        int status;
        std::string body;
        std::optional<std::string> contentType;
    };
    const std::string expired = "{\"code\":401,\"message\":\"登录已过期\"}";
    const Case cases[] = {
        {"/api/v1/expired", TestBackend::answer(401, {{"Content-Type", "application/json"}}, expired), 401, expired,
         "application/json"},
        {"/api/v1/broken", TestBackend::answer(500, {{"Content-Type", "text/plain"}}, "internal failure"), 500,
         "internal failure", "text/plain"},
        {"/uploads/missing.png", TestBackend::answer(404, {}, "404 page not found"), 404, "404 page not found",
         std::nullopt},
        {"/api/v1/empty", "HTTP/1.1 204 No Content\r\nX-Trace: 1\r\n\r\n", 204, "", std::nullopt},
        // An interim answer is not the answer: its status and headers never reach the page.
        {"/api/v1/hinted",
         "HTTP/1.1 103 Early Hints\r\nLink: </admin/app.css>; rel=preload\r\n\r\n" +
             TestBackend::answer(200, {{"Content-Type", "application/json"}}, "{\"code\":0}"),
         200, "{\"code\":0}", "application/json"},
    };
    // Answers each case's path with its raw text; an unknown path returns false.
    TestBackend backend([&](const RawRequest& req, BackendConnection& c) {
        for (const auto& k : cases)
            if (req.target == k.path) return c.send(k.raw);
        return false;
    });
    Relay relay({backend.url()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingWriter w;
        testing::internal::CaptureStderr();
        relay.proxyAPI(makeRequest("GET", c.path), w);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.commits, 1);
        EXPECT_EQ(w.committedStatus, c.status);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(w.header().get("Content-Type"), c.contentType);
        EXPECT_FALSE(w.header().has("Link"));
        EXPECT_NE(log.find("[proxy] " + backend.url() + c.path + " → " + std::to_string(c.status) + "\n"),
                  std::string::npos)
            << log;
    }
}

// Answers /r/CODE/N with a redirect of that code to /r/CODE/N-1 (alternately relative and
// absolute), and /r/CODE/0 with the final answer; each redirect carries a body and a header
// that must not reach the page.
bool redirector(const std::string& self, const RawRequest& req, BackendConnection& c) {
    std::string_view t = req.target;
    if (t.rfind("/r/", 0) != 0) return echo(req, c);
    int code = std::stoi(std::string(t.substr(3, 3)));
    int left = std::stoi(std::string(t.substr(7)));
    if (left == 0) return echo(req, c);
    std::string next = "/r/" + std::to_string(code) + "/" + std::to_string(left - 1);
    if (left % 2 == 0) next = self + next;
    return c.send(TestBackend::answer(code, {{"Location", next}, {"X-Hop", "yes"}, {"Set-Cookie", "hop=1"}},
                                      "moved, body of the hop"));
}

// 301, 302 and 303 turn POST and PUT into a GET without body, 307 and 308 keep method and body,
// and HEAD stays HEAD. Ten redirects are followed; an eleventh gives 502 after 11 requests.
TEST(RelayTest, RedirectsAreFollowedAndOnlyTheFinalAnswerReachesThePage) {
    struct Case {
        std::string method;
        int code;
        int hops;
        std::string finalMethod;  // empty: the relay gives up with 502
        bool finalHasBody;
    };
    const Case cases[] = {
        {"POST", 302, 1, "GET", false},  {"POST", 301, 1, "GET", false}, {"PUT", 303, 2, "GET", false},
        {"POST", 307, 1, "POST", true},  {"PUT", 308, 3, "PUT", true},   {"GET", 302, 10, "GET", false},
        {"HEAD", 303, 1, "HEAD", false}, {"GET", 302, 11, "", false},
    };
    // Filled in after construction because the backend's URL is known only then; the handler reads
    // it through the reference.
    std::string self;
    TestBackend backend([&](const RawRequest& req, BackendConnection& c) { return redirector(self, req, c); });
    self = backend.url();
    Relay relay({backend.url()});
    for (const auto& c : cases) {
        std::string path = "/r/" + std::to_string(c.code) + "/" + std::to_string(c.hops);
        SCOPED_TRACE(c.method + " " + path);
        size_t before = backend.requests().size();
        RecordingWriter w;
        testing::internal::CaptureStderr();
        relay.proxyAPI(makeRequest(c.method, path, {}, {{"Authorization", "Bearer t0k"}, {"Cookie", "s=1"}},
                                   c.method == "HEAD" ? "" : "payload\0x"),
                       w);
        std::string log = testing::internal::GetCapturedStderr();
        auto reqs = backend.requests();
        EXPECT_EQ(w.commits, 1);
        if (c.finalMethod.empty()) {
            expectFailureAnswer(w, kUnreachable);
            EXPECT_EQ(reqs.size() - before, 11u);
            EXPECT_NE(log.find("[proxy] backend unreachable " + backend.url() + path + ": "), std::string::npos);
            continue;
        }
        ASSERT_EQ(reqs.size() - before, static_cast<size_t>(c.hops + 1));
        const RawRequest& last = reqs.back();
        EXPECT_EQ(last.target, "/r/" + std::to_string(c.code) + "/0");
        EXPECT_EQ(last.method, c.finalMethod);
        EXPECT_EQ(last.body, c.finalHasBody ? "payload" : "");
        EXPECT_EQ(last.count("Content-Length"), c.finalHasBody ? 1u : 0u) << last.head;
        // Same origin: the credentials follow.
        EXPECT_EQ(last.header("Authorization"), "Bearer t0k");
        EXPECT_EQ(last.header("Cookie"), "s=1");

        std::string text = c.finalMethod + " " + std::to_string(last.body.size());
        EXPECT_EQ(w.committedStatus, 200);
        EXPECT_EQ(w.body, c.finalMethod == "HEAD" ? "" : text);
        // Headers and bodies of the redirect answers never reach the page, only the final echo.
        EXPECT_FALSE(w.header().has("X-Hop"));
        EXPECT_FALSE(w.header().has("Set-Cookie"));
        EXPECT_FALSE(w.header().has("Location"));
        EXPECT_NE(log.find("[proxy] " + backend.url() + path + " → 200"), std::string::npos) << log;
    }
}

// Across origins Authorization and Cookie are dropped while other request fields such as
// X-Request-ID still follow.
TEST(RelayTest, RedirectToAnotherOriginDropsCredentials) {
    TestBackend other(echo);
    TestBackend backend([&](const RawRequest&, BackendConnection& c) {
        return c.send(TestBackend::answer(302, {{"Location", other.url() + "/landing"}}, ""));
    });
    Relay relay({backend.url()});
    RecordingWriter w;
    relay.proxyAPI(makeRequest("GET", "/api/v1/away", {},
                               {{"Authorization", "Bearer t0k"}, {"X-Request-ID", "r1"}, {"Cookie", "s=1"}}),
                   w);
    EXPECT_EQ(w.committedStatus, 200);
    auto reqs = other.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/landing");
    EXPECT_EQ(reqs[0].count("Authorization"), 0u);
    EXPECT_EQ(reqs[0].count("Cookie"), 0u);
    EXPECT_EQ(reqs[0].header("X-Request-ID"), "r1");
}

// The log carries the request line with its body size, 17 bytes for {"password":"pw"}, and a
// failure line, both with the full target, yet neither the token nor the password.
TEST(RelayTest, UnreachableBackendGives502AndALogLineWithoutCredentials) {
    uint16_t port = test::closedPort();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    Relay relay({base});
    RecordingWriter w;
    testing::internal::CaptureStderr();
    relay.proxyAPI(makeRequest("POST", "/api/v1/login", "next=%2F",
                               {{"Authorization", "Bearer s3cret-t0ken"}, {"Content-Type", "application/json"}},
                               "{\"password\":\"pw\"}"),
                   w);
    std::string log = testing::internal::GetCapturedStderr();

    expectFailureAnswer(w, kUnreachable);
    std::string target = base + "/api/v1/login?next=%2F";
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    // Escapes the regex metacharacters of the target so it matches literally.
    auto quoted = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.?/\\^$|()\[\]{}*+])"), R"(\$&)"); };
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + "\\[proxy\\] POST " + quoted(target) + " body=17\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + "\\[proxy\\] backend unreachable " +
                                                  quoted(target) + ": [^\n]+\n")))
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("pw"), std::string::npos);
}

// A malformed or empty backend URL, a method with a space or none, a CR LF inside a value and a
// space in a name all fail before anything is sent; port 1 is never contacted. The log must not
// repeat the smuggled field.
TEST(RelayTest, RequestsThatCannotBeBuiltGive502) {
    struct Case {
        std::string backendURL, method;
        FieldList headers;
    };
    const Case cases[] = {
        {"http://[::1", "GET", {}},
        {"", "GET", {}},
        {"http://127.0.0.1:1", "GE T", {}},
        {"http://127.0.0.1:1", "", {}},
        {"http://127.0.0.1:1", "GET", {{"Authorization", "Bearer x\r\nX-Injected: 1"}}},
        {"http://127.0.0.1:1", "GET", {{"Bad Name", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backendURL + " " + c.method);
        Relay relay({c.backendURL});
        RecordingWriter w;
        testing::internal::CaptureStderr();
        relay.proxyAPI(makeRequest(c.method, "/api/v1/x", {}, c.headers), w);
        std::string log = testing::internal::GetCapturedStderr();
        expectFailureAnswer(w, kBuildFailed);
        EXPECT_NE(log.find("[proxy] create request failed: "), std::string::npos) << log;
        EXPECT_EQ(log.find("Injected"), std::string::npos) << log;
    }
}

TEST(RelayTest, TheTimeOutBoundsTheWholeExchange) {
    // Each path stalls somewhere; without the time-out every one would end in a complete 200.
    TestBackend backend([](const RawRequest& req, BackendConnection& c) {
        if (req.target == "/api/v1/before-head") {
            c.stall(10s);
            return c.send(TestBackend::answer(200, {}, "late"));
        }
        if (req.target == "/uploads/mid-body") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
            c.stall(10s);
            return c.send("0123456789");
        }
        if (req.target == "/api/v1/after-head") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
            c.stall(10s);
            return c.send("late");
        }
        // Two slow hops, each within the time-out, together beyond it.
        c.stall(300ms);
        if (req.target == "/api/v1/slow-redirect") return c.send(TestBackend::answer(302, {{"Location", "/api/v1/slow"}}, ""));
        return c.send(TestBackend::answer(200, {}, "slow"));
    });
    // 500 ms bounds the whole exchange, redirects and body included.
    Relay relay({backend.url(), 500ms});

    // A stall before the head, and two 300 ms hops totalling 600 ms, both exceed 500 ms before any
    // answer reached the page, so both end in the 502 failure answer.
    for (std::string path : {"/api/v1/before-head", "/api/v1/slow-redirect"}) {
        RecordingWriter w;
        testing::internal::CaptureStderr();
        relay.proxyAPI(makeRequest("GET", path), w);
        std::string log = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(path);
        expectFailureAnswer(w, kUnreachable);
        EXPECT_NE(log.find("[proxy] backend unreachable " + backend.url() + path + ": "), std::string::npos);
    }

    // Here the head, 200, was already committed, so the time-out can only abort: the first 10 of
    // 20 bytes arrived, and after-head got none.
    RecordingWriter mid;
    relay.proxyAPI(makeRequest("GET", "/uploads/mid-body"), mid);
    EXPECT_EQ(mid.committedStatus, 200);
    EXPECT_EQ(mid.body, "0123456789");
    EXPECT_TRUE(mid.aborted());

    RecordingWriter afterHead;
    relay.proxyAPI(makeRequest("GET", "/api/v1/after-head"), afterHead);
    EXPECT_EQ(afterHead.committedStatus, 200);
    EXPECT_EQ(afterHead.body, "");
    EXPECT_TRUE(afterHead.aborted());
}

// 256 MiB sent in 256 KiB blocks must reach the writer in more than 1000 pieces while resident
// memory grows by less than 32 MiB, so the body is never held whole.
TEST(RelayTest, LargeDownloadStreamsInPiecesWithFlatMemory) {
    constexpr size_t kTotal = 256u << 20;
    TestBackend backend([](const RawRequest&, BackendConnection& c) {
        std::string block(256 * 1024, 'v');
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(kTotal) +
                    "\r\n\r\n"))
            return false;
        for (size_t sent = 0; sent < kTotal; sent += block.size())
            if (!c.send(block)) return false;
        return true;
    });
    Relay relay({backend.url()});
    long before = residentKiB();
    RecordingWriter w(/*keepBody=*/false);
    relay.proxyAPI(makeRequest("GET", "/uploads/big.mp4"), w);
    long after = residentKiB();

    EXPECT_EQ(w.committedStatus, 200);
    EXPECT_EQ(w.bytes, kTotal);
    EXPECT_FALSE(w.aborted());
    EXPECT_GT(w.pieces, 1000u);
    EXPECT_LT(after - before, 32 * 1024) << "resident memory grew by " << (after - before) << " KiB";
}

TEST(RelayTest, AReaderThatLeavesStopsTheTransfer) {
    // 64 MiB, more than the socket buffers can take, so the backend's sends must fail once the
    // relay stops reading.
    constexpr size_t kTotal = 64u << 20;
    std::atomic<bool> sendFailed = false;
    {
        TestBackend backend([&](const RawRequest&, BackendConnection& c) {
            std::string block(64 * 1024, 'v');
            bool ok = c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
            for (size_t sent = 0; ok && sent < kTotal; sent += block.size()) ok = c.send(block);
            sendFailed = !ok;
            return ok;
        });
        Relay relay({backend.url()});
        RecordingWriter w(/*keepBody=*/false, /*readerLeavesAfter=*/1);
        relay.proxyAPI(makeRequest("GET", "/uploads/big.bin"), w);
        EXPECT_EQ(w.pieces, 1u);
        EXPECT_EQ(w.committedStatus, 200);
    }  // joins the backend's connection thread
    EXPECT_TRUE(sendFailed);
}

// 200 sequential POSTs with bodies of 0 to 199 bytes share one connection; a body read at the
// wrong length would show in the echoed size.
TEST(RelayTest, ConnectionsAreReusedAcrossRequestsAndThreads) {
    TestBackend backend(echo);
    Relay relay({backend.url()});
    for (int i = 0; i < 200; ++i) {
        RecordingWriter w;
        relay.proxyAPI(makeRequest("POST", "/api/v1/seq", {}, {}, std::string(i, 'x')), w);
        ASSERT_EQ(w.body, "POST " + std::to_string(i));
    }
    EXPECT_EQ(backend.connections(), 1);

    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                RecordingWriter w;
                // Each thread and iteration sends a body of its own size, t × 1000 + i, so an
                // answer given to the wrong request is caught.
                std::string body(static_cast<size_t>(t * 1000 + i), 'y');
                relay.proxyAPI(makeRequest("PUT", "/api/v1/par", {}, {}, body), w);
                if (w.body != "PUT " + std::to_string(body.size())) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    // Four at a time need four connections; connections given back under load are kept for the
    // requests that follow, so hardly any more are opened (a slow machine may outlive the grace).
    EXPECT_LE(backend.connections(), 8) << "connections are not reused";
}

// Runs exchanges side by side on one thread, so each holds a connection of its own, and gives
// their connections back together at the end.
void runTogether(const Relay& relay, int count) {
    // The writers vector is never resized after this, so each Exchange keeps a valid reference to
    // its writer.
    std::vector<Request> reqs(static_cast<size_t>(count), makeRequest("GET", "/api/v1/x"));
    std::vector<RecordingWriter> writers(static_cast<size_t>(count));
    std::vector<std::unique_ptr<Relay::Exchange>> running;
    // All exchanges are created before any runs, so none can take over a connection another has
    // given back.
    for (size_t i = 0; i < reqs.size(); ++i) running.push_back(std::make_unique<Relay::Exchange>(relay, reqs[i], writers[i]));
    for (bool busy = true; busy;) {
        busy = false;
        for (auto& e : running) {
            if (e->done()) continue;
            int left = 0;
            // Each exchange is driven by hand: perform, then advance; while it reports work left,
            // polling waits up to 10 ms for its sockets.
            curl_multi_perform(e->multi(), &left);
            if (e->advance()) {
                busy = true;
                curl_multi_poll(e->multi(), nullptr, 0, 10, nullptr);
            }
        }
    }
    for (const auto& w : writers) ASSERT_EQ(w.body, "GET 0");
}

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Two idle connections are kept per backend. Beyond that, connections given back stay for a
// short grace, so the requests of a burst take them over instead of opening new ones; once
// the grace has passed the pool shrinks back to the limit, also without further requests.
TEST(RelayTest, IdleConnectionsBeyondTheLimitStayForTheGraceOnly) {
    constexpr auto kGrace = std::chrono::milliseconds(300);
    TestBackend backend(echo);
    Relay relay({.backendURL = backend.url(), .idleGrace = kGrace});
    EXPECT_FALSE(relay.hasIdleConnection());
    // Three at once open 3 connections, all kept within the grace and reused by the next three;
    // four at once add one. After the grace only the limit of 2 stays open, so three more reuse
    // two and open a fifth.
    runTogether(relay, 3);
    EXPECT_EQ(backend.connections(), 3);
    EXPECT_TRUE(relay.hasIdleConnection());
    runTogether(relay, 3);  // all three kept and reused
    EXPECT_EQ(backend.connections(), 3);
    runTogether(relay, 4);  // one more
    EXPECT_EQ(backend.connections(), 4);
    EXPECT_EQ(backend.openConnections(), 4);

    EXPECT_TRUE(eventually([&] { return backend.openConnections() == 2; }, 10 * kGrace));
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(backend.openConnections(), 2) << "the limit is kept";
    runTogether(relay, 3);  // two kept, one new
    EXPECT_EQ(backend.connections(), 5);
}

// An idle connection is closed at the end of its idle life, whether or not requests follow;
// the next request opens a new one.
TEST(RelayTest, IdleConnectionsAreClosedAtTheEndOfTheirLife) {
    constexpr auto kLife = std::chrono::milliseconds(1000);
    TestBackend backend(echo);
    Relay relay({.backendURL = backend.url(), .idleLife = kLife});
    RecordingWriter first;
    relay.proxyAPI(makeRequest("GET", "/api/v1/x"), first);
    EXPECT_EQ(first.body, "GET 0");
    EXPECT_EQ(backend.openConnections(), 1);
    std::this_thread::sleep_for(kLife / 3);
    EXPECT_EQ(backend.openConnections(), 1) << "closed before the end of its life";
    EXPECT_TRUE(eventually([&] { return backend.openConnections() == 0; }, 10 * kLife));
    EXPECT_FALSE(relay.hasIdleConnection());

    RecordingWriter second;
    relay.proxyAPI(makeRequest("GET", "/api/v1/x"), second);
    EXPECT_EQ(second.body, "GET 0");
    EXPECT_EQ(backend.connections(), 2);
}

}  // namespace
}  // namespace velmora
