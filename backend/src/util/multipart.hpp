// A streaming multipart/form-data reader: bytes go in as they arrive from the socket, part
// headers and body bytes come out through callbacks. Memory stays bounded by the header limit
// and the delimiter length whatever the size of the body.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend::multipart {

// The boundary parameter of a multipart/form-data Content-Type, nullopt when there is none or
// it breaks RFC 2046 (1 to 70 characters of its alphabet).
std::optional<std::string> boundaryOf(std::string_view contentType);

struct PartHeaders {
  std::string name;                     // of Content-Disposition: form-data; name="..."
  std::optional<std::string> filename;  // present for file parts (may be empty)
  std::string contentType;
};

struct Limits {
  std::size_t headerBytes = 8 * 1024;  // all header lines of one part together
  std::size_t parts = 16;
};

class Reader {
 public:
  enum class Status { kMore, kDone, kError };

  struct Callbacks {
    // Return false to stop reading (the reader then reports kError with the reason given).
    std::function<bool(const PartHeaders&)> onPartBegin;
    std::function<bool(std::string_view)> onPartData;
    std::function<bool()> onPartEnd;
  };

  Reader(std::string boundary, Callbacks callbacks, Limits limits = {});

  // Feeds the next bytes of the body. kDone once the closing delimiter was read (anything
  // after it is ignored); kError on malformed input or a refusal by a callback.
  Status feed(std::string_view bytes);
  // The body ended: kDone only when the closing delimiter had been read.
  Status finish();
  const std::string& error() const { return error_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue, kFailed };
  Status fail(std::string why);
  Status run();
  bool parseHeaders(std::string_view block, PartHeaders& out);

  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  Limits limits_;
  State state_ = State::kPreamble;
  std::string pending_;  // unconsumed bytes: at most a header block or a delimiter's length
  std::size_t partCount_ = 0;
  std::string error_;
};

}  // namespace velmora::backend::multipart
