// One request/answer exchange of serve mode, the same whether the bytes come from a socket or
// from a buffer: parser limits, what a malformed or foreign request gets, the Request the handler
// sees, and the framing of its answer. Internal to serve mode (it carries Beast's parser).
#pragma once

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <atomic>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http.hpp"
#include "serve_limits.hpp"
#include "transport.hpp"
#include "wire_writer.hpp"

namespace velmora {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

void applyLimits(RequestParser& parser, const ServeLimits& limits);

struct Refusal {
    int status = 0;  // 0: none
    std::string_view text;
};

// The answer to a request that could not be read, or none when there is nobody left to answer
// (the peer closed or stalled mid-request, the socket failed).
Refusal refusalForReadError(const boost::beast::error_code& ec);

// What the head of a request says, once checked (before its body is read).
struct Head {
    Refusal refusal;
    bool isHead = false;          // HEAD: answer without body
    bool expectContinue = false;  // the client waits for "100 Continue" before sending the body
    std::string path;             // percent-decoded
    std::string rawQuery;         // exact bytes after the first "?"
};
Head checkHead(const RequestParser& parser, std::string_view authority);

// Answers a refused request; the connection must end after it.
void sendRefusal(Sink& sink, const Refusal& refusal, bool isHead);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The complete request as the handler sees it (moves the parser's body and the head's path).
Request takeRequest(RequestParser& parser, Head& head);
// How the answer to that request is framed.
WireWriter::Options answerOptions(const RequestParser& parser, const Head& head, bool keepAlive);

// Hands the complete request to the handler and frames its answer onto `sink`. Never throws
// (but for memory exhaustion).
WireWriter::End exchange(Sink& sink, const Handler& handler, RequestParser& parser, Head& head, bool keepAlive);

// How a run of requests read with blocking calls ended.
enum class RunEnd {
    close,   // close now: the peer left, stalled or got a short answer
    linger,  // a final answer went out: half-close, let the peer read it, then close
    idle,    // no next request within the transport's wait: the connection goes back to its loop
};

// Reads, checks and answers requests from `transport` one after another, `buffer` holding
// bytes already read; stops when the connection ends or waits idle. `stopping` (may be null)
// ends keep-alive.
RunEnd serveRequests(Transport& transport, boost::beast::flat_buffer& buffer, const Handler& handler,
                     std::string_view authority, const ServeLimits& limits, const std::atomic<bool>* stopping);

}  // namespace velmora
