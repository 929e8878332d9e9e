/*
 * Serves requests one after another over a blocking Transport. serveRequests builds a parser for
 * each request and reads its head through TransportStream. checkHead then validates it. A refused
 * head gets sendRefusal, while an accepted one may get "100 Continue" before its body is read.
 * exchange then turns the parsed message into a Request for the handler and frames the answer with
 * WireWriter. Read errors become refusals through refusalForReadError. Every path that sends a
 * refusal returns linger, so the connection ends after it.
 */
#include "exchange.hpp"

#include <iterator>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace velmora {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Beast's view of a Transport: a synchronous read stream for one request.
class TransportStream {
public:
    TransportStream(Transport& transport, const RequestParser& parser) : transport_(transport), parser_(parser) {}

    bool wentIdle() const { return idle_; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        // The throwing overload only turns the error code of the non-throwing one into an
        // exception.
        std::size_t n = read_some(buffers, ec);
        if (ec) BOOST_THROW_EXCEPTION(beast::system_error(ec));
        return n;
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        // Only the first non-empty buffer is filled, with a single transport read, and the call
        // returns right after it.
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            // Part of the request was already buffered: it has begun, whatever the wait.
            if (parser_.got_some()) transport_.beginRequest();
            Transport::ReadResult r = transport_.read(static_cast<char*>(b.data()), b.size());
            switch (r.status) {
                case Transport::ReadStatus::ok: return r.size;
                case Transport::ReadStatus::closed: ec = net::error::eof; return 0;
                // idle is told apart from timedOut so that serveRequests can end a connection that
                // merely waited with no request as idle rather than as a failure.
                case Transport::ReadStatus::idle: idle_ = true; ec = beast::error::timeout; return 0;
                case Transport::ReadStatus::timedOut: ec = beast::error::timeout; return 0;
                case Transport::ReadStatus::failed: ec = net::error::connection_reset; return 0;
            }
        }
        // Reached only when every buffer is empty: zero bytes and no error.
        return 0;
    }

private:
    Transport& transport_;
    const RequestParser& parser_;
    bool idle_ = false;
};

// After a read error: answers it when there is someone to answer.
RunEnd afterReadError(Sink& sink, const beast::error_code& ec, bool isHead) {
    Refusal refusal = refusalForReadError(ec);
    // No refusal means nobody is left to answer, so nothing is written.
    if (refusal.status == 0) return RunEnd::close;
    sendRefusal(sink, refusal, isHead);
    return RunEnd::linger;
}

}  // namespace

void applyLimits(RequestParser& parser, const ServeLimits& limits) {
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
}

Refusal refusalForReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return {431, "Request Header Fields Too Large\n"};
    if (ec == http::error::body_limit) return {413, "Payload Too Large\n"};
    // Errors outside Beast's HTTP category, such as the eof, timeout and connection_reset that
    // TransportStream reports, get no answer.
    if (ec.category() != beast::error_code(http::error::bad_method).category()) return {};
    // These mean the message stopped short: the peer left or stalled mid-request.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == http::error::need_more || ec == http::error::need_buffer)
        return {};
    return {400, "Bad Request\n"};
}

Head checkHead(const RequestParser& parser, std::string_view authority) {
    const auto& msg = parser.get();
    Head head;
    head.isHead = msg.method() == http::verb::head;
    // The Host must be our own address: a page of another site whose name was pointed at
    // 127.0.0.1 (DNS rebinding) sends its own name and is refused.
    auto hosts = msg.equal_range(http::field::host);
    // Exactly one Host field is accepted, compared case-insensitively with the listen authority.
    if (hosts.first == hosts.second) {
        head.refusal = {400, "Bad Request: missing Host\n"};
    } else if (std::next(hosts.first) != hosts.second) {
        head.refusal = {400, "Bad Request: more than one Host\n"};
    } else if (!iequals(sv(hosts.first->value()), authority)) {
        head.refusal = {403, "Forbidden: unknown Host\n"};
    } else if (msg.target().empty() || msg.target().front() != '/') {
        head.refusal = {400, "Bad Request: target\n"};  // absolute and asterisk forms
    }
    // A refused head keeps isHead, so the refusal to a HEAD request goes out without a body.
    if (head.refusal.status != 0) return head;

    std::string_view target = sv(msg.target());
    // The path is everything before the first '?', percent-decoded, and the query is kept raw.
    // "/a%20b?x=1" gives path "/a b" and rawQuery "x=1". With no '?', substr(0, npos) takes the
    // whole target.
    std::size_t question = target.find('?');
    auto path = percentDecode(target.substr(0, question));
    if (!path) {
        head.refusal = {400, "Bad Request: malformed escape\n"};
        return head;
    }
    head.path = std::move(*path);
    if (question != std::string_view::npos) head.rawQuery = std::string(target.substr(question + 1));
    auto expect = msg.find(http::field::expect);
    // "100 Continue" is only owed to HTTP/1.1 or later, and only while a body is still unread.
    head.expectContinue = expect != msg.end() && iequals(sv(expect->value()), "100-continue") &&
                          msg.version() >= 11 && !parser.is_done();
    return head;
}

void sendRefusal(Sink& sink, const Refusal& refusal, bool isHead) {
    // A refusal always asks to close, so serveRequests must end the connection after it.
    WireWriter w(sink, {.head = isHead, .http10 = false, .keepAlive = false});
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(refusal.status);
    w.write(refusal.text);
    w.complete();
}

Request takeRequest(RequestParser& parser, Head& head) {
    auto& msg = parser.get();
    Request req;
    req.method = std::string(sv(msg.method_string()));
    req.path = std::move(head.path);
    req.rawQuery = std::move(head.rawQuery);
    for (const auto& field : msg) req.headers.add(std::string(sv(field.name_string())), std::string(sv(field.value())));
    req.body = std::move(msg.body());
    return req;
}

WireWriter::Options answerOptions(const RequestParser& parser, const Head& head, bool keepAlive) {
    const auto& msg = parser.get();
    // The connection stays open only when the caller allows it and Beast's keep_alive() agrees for
    // this message's version and Connection header.
    return {.head = head.isHead, .http10 = msg.version() == 10, .keepAlive = keepAlive && msg.keep_alive()};
}

WireWriter::End exchange(Sink& sink, const Handler& handler, RequestParser& parser, Head& head, bool keepAlive) {
    WireWriter w(sink, answerOptions(parser, head, keepAlive));
    // An exception from takeRequest or the handler marks the answer failed. complete() still runs,
    // so the writer decides how the connection ends.
    try {
        Request req = takeRequest(parser, head);
        handler(req, w);
    } catch (...) {
        w.fail();
    }
    return w.complete();
}

RunEnd serveRequests(Transport& transport, beast::flat_buffer& buffer, const Handler& handler,
                     std::string_view authority, const ServeLimits& limits, const std::atomic<bool>* stopping) {
    for (;;) {
        // A fresh parser per request, while buffer persists across iterations and so keeps bytes
        // of a pipelined next request.
        RequestParser parser;
        applyLimits(parser, limits);
        TransportStream stream(transport, parser);
        transport.awaitRequest();
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        // idle only when the wait ended before any byte of a request. A head that stalls halfway
        // is a timeout, which refusalForReadError leaves unanswered, so the connection closes.
        if (ec) return stream.wentIdle() && !parser.got_some() ? RunEnd::idle : afterReadError(transport, ec, false);

        Head head = checkHead(parser, authority);
        if (head.refusal.status != 0) {
            sendRefusal(transport, head.refusal, head.isHead);
            return RunEnd::linger;
        }
        if (!parser.is_done()) {
            if (head.expectContinue) {
                const std::string_view proceed[] = {kContinue};
                // If the interim line cannot be written, the peer is gone and nothing more can be
                // answered.
                if (!transport.send(proceed)) return RunEnd::close;
            }
            http::read(stream, buffer, parser, ec);
            if (ec) return afterReadError(transport, ec, head.isHead);
        }
        // Once stopping is set, this answer is framed as the last on the connection.
        const bool keepAlive = !(stopping && stopping->load(std::memory_order_relaxed));
        switch (exchange(transport, handler, parser, head, keepAlive)) {
            case WireWriter::End::keepAlive: continue;
            case WireWriter::End::close: return RunEnd::linger;
            case WireWriter::End::broken: return RunEnd::close;
        }
    }
}

}  // namespace velmora
