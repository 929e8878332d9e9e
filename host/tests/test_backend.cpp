#include "test_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::test {

namespace {

// Largest request head allowed; `until` gives up once the buffered bytes exceed this without a
// blank line.
constexpr size_t kMaxHead = 64 * 1024;

// Lowercases ASCII letters only; every other byte compares as-is.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality, used for header names and the `chunked` token.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Strips only spaces and tabs at both ends, so " text/plain\t" becomes "text/plain".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Owns a socket descriptor.
class Fd {
public:
    // -1 means nothing is owned; close runs only for non-negative descriptors.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Moving resets the source to -1, so exactly one object closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads from a connection through a buffer that keeps what belongs to the next request.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // Appends one recv chunk and returns false on both EOF (0) and error (<0), so callers treat
    // the two alike as a closed connection.
    bool fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Up to and including `delim`; nullopt on a closed connection or an oversized line.
    std::optional<std::string> until(std::string_view delim, size_t limit) {
        size_t from = 0;
        for (;;) {
            size_t at = buf_.find(delim, from);
            if (at != std::string::npos) {
                std::string out = buf_.substr(0, at + delim.size());
                buf_.erase(0, at + delim.size());
                return out;
            }
            // The limit applies only while no delimiter is found, so a match inside an oversized
            // buffer is still returned.
            if (buf_.size() > limit) return std::nullopt;
            // Resumes the search delim.size()-1 bytes before the end so a delimiter split across
            // two reads is found; with 10 bytes buffered and a 4-byte delimiter, the search
            // resumes at 7.
            from = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
            if (!fill()) return std::nullopt;
        }
    }

    // Any bytes past `n` stay in `buf_` for the next request on the same connection.
    std::optional<std::string> exactly(size_t n) {
        while (buf_.size() < n)
            if (!fill()) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

private:
    int fd_;
    std::string buf_;
};

// Returns nullopt on a closed connection, a request line without two separate spaces, or a header
// line without a colon. std::stoul throws on a non-numeric length.
std::optional<RawRequest> readRequest(Reader& in) {
    auto head = in.until("\r\n\r\n", kMaxHead);
    if (!head) return std::nullopt;
    RawRequest req;
    req.head = std::move(*head);
    std::string_view rest(req.head);
    // The head always ends with CRLFCRLF, so this find always succeeds.
    size_t eol = rest.find("\r\n");
    std::string_view requestLine = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    // The method is the text before the first space and the target lies between the first and last
    // spaces; the version after the last space is dropped.
    size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Stops at the empty line (eol == 0) that ends the head.
    while ((eol = rest.find("\r\n")) != 0 && eol != std::string_view::npos) {
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        // Names keep their case and duplicates stay in arrival order; only values are trimmed.
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    auto te = req.header("Transfer-Encoding");
    // Only a value equal to "chunked" matches, so a list such as "gzip, chunked" falls through to
    // Content-Length.
    if (te && sameName(*te, "chunked")) {
        req.chunked = true;
        for (;;) {
            auto sizeLine = in.until("\r\n", 1024);
            if (!sizeLine) return std::nullopt;
            // std::stoul reads leading hex digits and stops at ';', so chunk extensions are
            // ignored.
            size_t size = std::stoul(*sizeLine, nullptr, 16);
            if (size == 0) {
                if (!in.until("\r\n", kMaxHead)) return std::nullopt;  // (no trailers expected)
                break;
            }
            // Reads the data plus its trailing CRLF and keeps only the data: "5\r\nhello\r\n"
            // reads 7 bytes and appends "hello".
            auto data = in.exactly(size + 2);
            if (!data) return std::nullopt;
            req.body.append(*data, 0, size);
        }
    } else if (auto cl = req.header("Content-Length")) {
        // The first Content-Length field is used; with neither header, the body stays empty.
        auto data = in.exactly(std::stoul(*cl));
        if (!data) return std::nullopt;
        req.body = std::move(*data);
    }
    return req;
}

}  // namespace

// Returns the value of the first matching field in arrival order.
std::optional<std::string> RawRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

// Counts fields with this name case-insensitively, letting tests spot duplicated headers.
size_t RawRequest::count(std::string_view name) const {
    size_t c = 0;
    for (const auto& f : headers) c += sameName(f.first, name);
    return c;
}

// Shared by the acceptor, the workers and BackendConnection; every field from `mu` down is guarded
// by `mu`.
struct TestBackend::State {
    BackendHandler handler;
    Fd listener;
    uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mu;
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<RawRequest> requests;
    // Descriptors whose worker is still running, so the destructor can shut them down.
    std::vector<int> liveFds;
    std::vector<std::thread> workers;
    // Counts every accepted connection, including closed ones, unlike `liveFds`.
    int accepted = 0;
};

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool BackendConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sleeps up to `d` but returns as soon as `stopping` is set, so a stalling handler does not hold
// up teardown.
void BackendConnection::stall(std::chrono::milliseconds d) {
    auto& s = *owner_.state_;
    std::unique_lock lock(s.mu);
    s.stopped.wait_for(lock, d, [&] { return s.stopping; });
}

TestBackend::TestBackend(BackendHandler handler) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.handler = std::move(handler);
    s.listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.listener.get() < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listener.get(), 128) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);

    s.acceptor = std::thread([&s, this] {
        for (;;) {
            // Blocks outside the lock; `stopping` is checked only after accept returns, which the
            // destructor forces by shutting down the listener.
            int fd = ::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard g(s.mu);
            if (s.stopping) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // A failed accept is retried unless teardown has begun.
            if (fd < 0) continue;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ++s.accepted;
            // Registered under the same lock that checks `stopping`, so the destructor's shutdown
            // sweep covers every live connection.
            s.liveFds.push_back(fd);
            s.workers.emplace_back([&s, this, fd] {
                // The worker owns the descriptor; `liveFds` only holds its number.
                Fd owned(fd);
                Reader in(fd);
                BackendConnection conn(*this, fd);
                for (;;) {
                    std::optional<RawRequest> req;
                    try {
                        req = readRequest(in);
                    } catch (const std::exception&) {  // a malformed length ends the connection
                    }
                    if (!req) break;
                    {
                        std::lock_guard g2(s.mu);
                        // Logged before the handler runs, so `requests()` includes it even if the
                        // handler ends the connection.
                        s.requests.push_back(*req);
                    }
                    if (!s.handler(*req, conn)) break;
                }
                std::lock_guard g2(s.mu);
                // Runs before `owned` closes the descriptor, so the destructor never shuts down a
                // closed or reused number.
                std::erase(s.liveFds, fd);
            });
        }
    });
}

TestBackend::~TestBackend() {
    auto& s = *state_;
    {
        std::lock_guard g(s.mu);
        // Setting the flag and shutting down under one lock means no connection can be registered
        // after the sweep.
        s.stopping = true;
        ::shutdown(s.listener.get(), SHUT_RDWR);
        for (int fd : s.liveFds) ::shutdown(fd, SHUT_RDWR);
    }
    s.stopped.notify_all();
    // The acceptor is joined first because it may still be appending to `workers`.
    s.acceptor.join();
    // No worker starts once `stopping` is set, so the list is final.
    for (auto& t : s.workers) t.join();
}

uint16_t TestBackend::port() const { return state_->port; }

std::string TestBackend::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<RawRequest> TestBackend::requests() const {
    std::lock_guard g(state_->mu);
    return state_->requests;
}

int TestBackend::connections() const {
    std::lock_guard g(state_->mu);
    return state_->accepted;
}

int TestBackend::openConnections() const {
    std::lock_guard g(state_->mu);
    return static_cast<int>(state_->liveFds.size());
}

// Always appends a Content-Length computed from `body` and uses the fixed reason phrase "Answer":
// answer(204, {}, "") yields "HTTP/1.1 204 Answer\r\nContent-Length: 0\r\n\r\n".
std::string TestBackend::answer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    return out;
}

// Binds a socket to an ephemeral loopback port without listening, then closes it on return and
// reports that port number.
uint16_t closedPort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace velmora::test
