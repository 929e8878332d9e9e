#include "wire_writer.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <ostream>  // Beast's status.hpp streams a string_view without including it

#include <boost/beast/http/status.hpp>

namespace velmora {

namespace {

// Larger answers without a length are streamed rather than copied: the extra write for the
// final chunk is cheaper than copying the body.
constexpr std::size_t kHoldLimit = 16 * 1024;

bool isTokenChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A field the handler set that would break the framing of the answer (a line break in a
// value passed on from elsewhere) is left out rather than sent.
bool isSafeField(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string lengthLine(std::uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", formatted once a second per thread and without
// the locale (which a GUI toolkit may have changed).
void appendDate(std::string& out) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[48];
    thread_local int cachedLength = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm t{};
        gmtime_r(&now, &t);
        cachedLength = std::snprintf(cached, sizeof cached, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                     kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                                     t.tm_hour, t.tm_min, t.tm_sec);
        cachedSecond = now;
    }
    out.append(cached, static_cast<std::size_t>(cachedLength));
}

std::string_view reasonPhrase(int status) {
    auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return r == "<unknown-status>" ? std::string_view() : std::string_view(r.data(), r.size());
}

// The size line of a chunk, in `buf`.
std::string_view chunkSizeLine(std::array<char, 24>& buf, std::size_t size) {
    int n = std::snprintf(buf.data(), buf.size(), "%zx\r\n", size);
    return {buf.data(), static_cast<std::size_t>(n)};
}

}  // namespace

WireWriter::WireWriter(Sink& sink, Options options)
    : ResponseWriter(/*sniff=*/true), sink_(sink), options_(options) {}

void WireWriter::commitHeader(int status, const Headers& headers) {
    if (status < 100 || status > 999) status = 500;
    bodyAllowed_ = status / 100 != 1 && status != 204;
    bodyless_ = options_.head || !bodyAllowed_ || status == 304;

    head_.reserve(256);
    head_ = "HTTP/1.1 ";
    head_ += std::to_string(status);
    head_ += ' ';
    head_ += reasonPhrase(status);
    head_ += "\r\n";

    std::optional<std::uint64_t> length;
    bool lengthValid = true, hasDate = false;
    for (const auto& [name, value] : headers) {
        if (!isSafeField(name, value)) continue;
        if (iequals(name, "Content-Length")) {
            auto n = parseLength(value);
            if (!n || (length && *length != *n)) lengthValid = false;
            length = n;
            continue;
        }
        // Framing and connection management are this writer's.
        if (iequals(name, "Transfer-Encoding") || iequals(name, "Connection") || iequals(name, "Keep-Alive"))
            continue;
        if (iequals(name, "Date")) hasDate = true;
        head_.append(name).append(": ").append(value).append("\r\n");
    }
    if (!hasDate) appendDate(head_);
    if (length && lengthValid && bodyAllowed_) {
        hasLength_ = true;
        declared_ = *length;
    }
}

bool WireWriter::transmit(std::initializer_list<std::string_view> pieces) {
    if (failed_) return false;
    if (!sink_.send(std::span<const std::string_view>(pieces.begin(), pieces.size()))) failed_ = true;
    return !failed_;
}

bool WireWriter::sendHead(Framing framing, std::initializer_list<std::string_view> body) {
    framing_ = framing;
    switch (framing) {
        case Framing::length: head_ += lengthLine(declared_); break;
        case Framing::chunked: head_ += "Transfer-Encoding: chunked\r\n"; break;
        case Framing::bodyless:
            if (hasLength_) head_ += lengthLine(declared_);
            else if (options_.head && bodyAllowed_) head_ += lengthLine(counted_);
            break;
        case Framing::close:
        case Framing::unsent: break;
    }
    if (!options_.keepAlive || framing == Framing::close) head_ += "Connection: close\r\n";
    else if (options_.http10) head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";

    std::array<std::string_view, 8> pieces;
    std::size_t count = 0;
    pieces[count++] = head_;
    for (std::string_view b : body)
        if (count < pieces.size()) pieces[count++] = b;
    if (failed_) return false;
    if (!sink_.send(std::span<const std::string_view>(pieces.data(), count))) failed_ = true;
    return !failed_;
}

bool WireWriter::sendChunks(std::string_view first, std::string_view second) {
    // An empty chunk would end the body: leave empty pieces out.
    std::array<char, 24> a, b;
    std::string_view aLine = first.empty() ? std::string_view() : chunkSizeLine(a, first.size());
    std::string_view bLine = second.empty() ? std::string_view() : chunkSizeLine(b, second.size());
    std::string_view aEnd = first.empty() ? std::string_view() : "\r\n";
    std::string_view bEnd = second.empty() ? std::string_view() : "\r\n";
    if (framing_ == Framing::unsent)
        return sendHead(Framing::chunked, {aLine, first, aEnd, bLine, second, bEnd});
    return transmit({aLine, first, aEnd, bLine, second, bEnd});
}

bool WireWriter::writeBody(std::string_view bytes) {
    if (failed_ || mustClose_) return false;
    if (bodyless_) {
        counted_ += bytes.size();
        return true;
    }
    if (hasLength_) {
        std::uint64_t room = declared_ - sent_;
        bool excess = bytes.size() > room;
        if (excess) bytes = bytes.substr(0, static_cast<std::size_t>(room));
        sent_ += bytes.size();
        bool ok = framing_ == Framing::unsent ? sendHead(Framing::length, {bytes}) : transmit({bytes});
        if (excess) {
            // More than announced: the rest would be read as the next answer. Stop the handler.
            mustClose_ = true;
            return false;
        }
        return ok;
    }
    switch (framing_) {
        case Framing::unsent:
            if (held_.size() + bytes.size() <= kHoldLimit) {
                held_.append(bytes);
                return true;
            }
            if (options_.http10) {
                // No chunked coding for HTTP/1.0: the body ends where the connection does.
                bool ok = sendHead(Framing::close, {held_, bytes});
                held_.clear();
                return ok;
            } else {
                bool ok = sendChunks(held_, bytes);
                held_.clear();
                return ok;
            }
        case Framing::chunked: return sendChunks(bytes, {});
        case Framing::close: return transmit({bytes});
        default: return false;
    }
}

void WireWriter::abortBody() {
    mustClose_ = true;
    if (failed_ || framing_ != Framing::unsent || bodyless_) return;  // closing is all that is left
    // Nothing went out yet. Show the status and what was held, in a framing whose missing end
    // the client notices; where there is none (HTTP/1.0, or an announced length of 0), send
    // nothing, and the client sees an empty reply.
    if (hasLength_) {
        if (declared_ > 0) sendHead(Framing::length, {});
        return;
    }
    if (options_.http10) return;
    sendChunks(held_, {});
    held_.clear();
}

void WireWriter::fail() {
    if (!headerWritten()) {
        header() = Headers();
        header().set("Content-Type", "text/plain; charset=utf-8");
        header().set("X-Content-Type-Options", "nosniff");
        writeHeader(500);
        write("Internal Server Error\n");
        return;
    }
    abort();
}

WireWriter::End WireWriter::complete() {
    finish();  // commits a header still pending
    if (aborted() || failed_) return End::broken;
    switch (framing_) {
        case Framing::unsent:
            if (bodyless_) {
                sendHead(Framing::bodyless, {});
            } else if (hasLength_) {
                sendHead(Framing::length, {});
                if (declared_ > 0) mustClose_ = true;  // the announced bytes never came
            } else {
                declared_ = held_.size();
                hasLength_ = true;
                sendHead(Framing::length, {held_});
            }
            break;
        case Framing::chunked: transmit({"0\r\n\r\n"}); break;
        case Framing::length:
            if (sent_ < declared_) mustClose_ = true;
            break;
        case Framing::close: return failed_ ? End::broken : End::close;
        case Framing::bodyless: break;
    }
    if (failed_) return End::broken;
    if (mustClose_) return sent_ < declared_ ? End::broken : End::close;
    return options_.keepAlive ? End::keepAlive : End::close;
}

}  // namespace velmora
