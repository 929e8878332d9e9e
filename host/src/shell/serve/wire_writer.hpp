// The ResponseWriter of serve mode: frames a handler's answer onto one HTTP/1.1 connection.
//
// An answer with a Content-Length from the handler (the relay passes the backend's) goes out
// with that length; any other is held while it is small, so that a small answer leaves in one
// write with a Content-Length, and streams chunked once it is not. A body that ends short
// (abort, fewer bytes than announced) leaves the connection without its end, so the client
// sees a failed load instead of a complete answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http.hpp"
#include "transport.hpp"

namespace velmora {

class WireWriter final : public ResponseWriter {
public:
    struct Options {
        bool head = false;       // HEAD: the header only, with the length a GET would get
        bool http10 = false;     // the client cannot read chunked bodies
        bool keepAlive = true;   // the client may send another request
    };
    // What the connection can do once the answer is complete.
    enum class End { keepAlive, close, broken };

    WireWriter(Sink& sink, Options options);

    // Called once the handler returned: sends what is still held and ends the body.
    End complete();
    // The handler threw: a 500 when nothing was committed yet, else a failed load.
    void fail();
    // The body has reached the length the answer announced: nothing of it is still to come.
    bool lengthReached() const { return framing_ == Framing::length && sent_ == declared_; }

protected:
    void commitHeader(int status, const Headers& headers) override;
    bool writeBody(std::string_view bytes) override;
    void abortBody() override;

private:
    enum class Framing { unsent, length, chunked, close, bodyless };

    bool sendHead(Framing framing, std::initializer_list<std::string_view> body);
    bool sendChunks(std::string_view first, std::string_view second);
    bool transmit(std::initializer_list<std::string_view> pieces);

    Sink& sink_;
    Options options_;
    std::string head_;  // status line and fields, until the framing is chosen
    std::string held_;  // body of an answer without length, while it is small
    Framing framing_ = Framing::unsent;
    bool bodyless_ = false;
    bool bodyAllowed_ = true;  // false for 1xx and 204: no length either
    bool hasLength_ = false;
    std::uint64_t declared_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t counted_ = 0;  // body bytes of a HEAD answer, for its Content-Length
    bool failed_ = false;        // the connection is gone
    bool mustClose_ = false;     // the answer did not end as announced
};

}  // namespace velmora
