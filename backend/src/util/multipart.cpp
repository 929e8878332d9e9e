/*
 * Parses multipart/form-data as it arrives: boundaryOf checks the Content-Type and extracts the
 * boundary, and a Reader built from it receives body bytes through feed. In run it moves through
 * the preamble, delimiter, header, body and epilogue states. Each state works on pending_, which
 * keeps only bytes that cannot be passed on yet, so part data reaches onPartData in slices while
 * at most a delimiter's length minus one byte is held back. Any error moves the reader to a failed
 * state that every later call reports. finish must be called at the end of input to detect a
 * missing closing delimiter.
 */
#include "util/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::backend::multipart {

namespace {

constexpr std::size_t kMaxPadding = 64;  // transport padding allowed after a delimiter

// Lower-cases ASCII letters; bytes go through unsigned char so that values above 0x7F are valid
// arguments to tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips only spaces and tabs, not CR or LF.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters after the first ';' of a header value: name=token or name="quoted\"string".
// Returns false on an unterminated quote.
bool parseParams(std::string_view v, std::string& head,
                 const std::function<void(const std::string&, std::string)>& each) {
  // Example: `form-data; name="a\"b"; filename="C:\x.txt"` sets head to form-data and reports name
  // as a"b and filename as C:\x.txt; parameter names are lower-cased, and values keep their case.
  auto semi = v.find(';');
  head = lower(trimSpace(v.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  v.remove_prefix(semi + 1);
  while (!v.empty()) {
    v = trimSpace(v);
    if (v.empty()) break;
    if (v.front() == ';') {
      v.remove_prefix(1);
      continue;
    }
    auto eq = v.find_first_of("=;");
    if (eq == std::string_view::npos || v[eq] == ';') {  // a bare word: skip it
      v.remove_prefix(eq == std::string_view::npos ? v.size() : eq + 1);
      continue;
    }
    std::string name = lower(trimSpace(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    v = trimSpace(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        // Only \" is an escape: browsers send a Windows path's backslashes as they are.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') {
          value.push_back(v[++i]);
        } else if (v[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(v[i]);
        }
      }
      if (!closed) return false;
      // Anything after the closing quote up to the next ';' is discarded, so `name="a"x` yields a.
      v.remove_prefix(i + 1);
      auto next = v.find(';');
      v.remove_prefix(next == std::string_view::npos ? v.size() : next + 1);
    } else {
      auto next = v.find(';');
      // An unquoted value runs to the next ';' and is trimmed of spaces and tabs.
      value = std::string(trimSpace(v.substr(0, next)));
      v.remove_prefix(next == std::string_view::npos ? v.size() : next + 1);
    }
    // Every occurrence of a repeated parameter is reported; the callback decides which one wins.
    each(name, std::move(value));
  }
  return true;
}

bool isBoundaryChar(char c) {
  // A space is allowed inside a boundary; boundaryOf separately rejects a boundary that ends with
  // one.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> boundaryOf(std::string_view contentType) {
  std::string type;
  std::optional<std::string> boundary;
  // Only the first boundary parameter counts, and an unterminated quote anywhere rejects the whole
  // header.
  if (!parseParams(contentType, type, [&](const std::string& n, std::string v) {
        if (n == "boundary" && !boundary) boundary = std::move(v);
      }))
    return std::nullopt;
  if (type != "multipart/form-data" || !boundary) return std::nullopt;
  const std::string& b = *boundary;
  // Example: a boundary of 71 characters, or one containing '@', yields nullopt.
  if (b.empty() || b.size() > 70 || b.back() == ' ' || !std::all_of(b.begin(), b.end(), isBoundaryChar))
    return std::nullopt;
  return boundary;
}

// The delimiter includes the CRLF that ends the preceding part's data, so that CRLF is never
// passed to onPartData.
Reader::Reader(std::string boundary, Callbacks callbacks, Limits limits)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), limits_(limits), pending_("\r\n") {
  // The leading CRLF lets the first delimiter, which opens the body, match like any other.
}

// Releases the buffered bytes and records the reason; kFailed is permanent, because feed and
// finish return kError once it is set.
Reader::Status Reader::fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  pending_.clear();
  pending_.shrink_to_fit();
  return Status::kError;
}

Reader::Status Reader::feed(std::string_view bytes) {
  if (state_ == State::kFailed) return Status::kError;
  // After the closing delimiter, further bytes are discarded without being buffered.
  if (state_ == State::kEpilogue) return Status::kDone;
  pending_.append(bytes);
  return run();
}

Reader::Status Reader::finish() {
  if (state_ == State::kFailed) return Status::kError;
  if (state_ == State::kEpilogue) return Status::kDone;
  return fail("multipart body ends before its closing delimiter");
}

// Reads CRLF-separated header lines, each of which needs a name before its colon. Only
// Content-Disposition and Content-Type are used. The block is accepted only when a form-data
// Content-Disposition with a name was seen, so an empty block fails.
bool Reader::parseHeaders(std::string_view block, PartHeaders& out) {
  bool disposition = false;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (name == "content-disposition") {
      std::string kind;
      bool named = false;
      if (!parseParams(value, kind, [&](const std::string& n, std::string v) {
            // A repeated name parameter in the same header is ignored, as is any filename once one
            // has been recorded.
            if (n == "name" && !named) {
              out.name = std::move(v);
              named = true;
            } else if (n == "filename" && !out.filename) {
              out.filename = std::move(v);
            }
          }))
        return false;
      if (kind != "form-data" || !named) return false;
      disposition = true;
    } else if (name == "content-type") {
      out.contentType = std::string(value);
    }
  }
  return disposition;
}

// Loops over the states until one needs more input or reaches an end. A state that consumes its
// input sets state_ and breaks out of the switch, so the next state runs on whatever remains.
Reader::Status Reader::run() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        // Example: with boundary xyz the delimiter "\r\n--xyz" is 7 bytes, so at most 6 unmatched
        // bytes stay buffered in the preamble.
        auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of the delimiter.
          if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
          return Status::kMore;
        }
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        if (pending_.size() < 2) return Status::kMore;
        // Two dashes right after a delimiter close the body; whatever follows is the epilogue and
        // is dropped.
        if (pending_.compare(0, 2, "--") == 0) {
          pending_.clear();
          state_ = State::kEpilogue;
          return Status::kDone;
        }
        std::size_t i = 0;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
        // Spaces and tabs may pad the delimiter line before its CRLF; more than 64 of them fail
        // even before the CRLF arrives.
        if (i > kMaxPadding) return fail("too much padding after a delimiter");
        // Waits until the end of the padding and the two bytes after it are buffered.
        if (i + 2 > pending_.size()) return Status::kMore;
        if (pending_.compare(i, 2, "\r\n") != 0) return fail("delimiter not followed by CRLF");
        pending_.erase(0, i + 2);
        // The count is checked as each part starts, so with the default limit of 16 the 17th part
        // fails before its headers are read.
        if (++partCount_ > limits_.parts) return fail("too many parts");
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        std::size_t end;
        std::size_t skip;
        // A CRLF immediately after the delimiter line means the header block is empty, and the
        // body starts after those two bytes.
        if (pending_.size() >= 2 && pending_.compare(0, 2, "\r\n") == 0) {
          end = 0;  // no header lines at all
          skip = 2;
        } else {
          end = pending_.find("\r\n\r\n");
          skip = 4;
        }
        if (end == std::string::npos) {
          // Without a complete block, buffering more than the limit fails at once, which bounds
          // pending_ while headers arrive.
          if (pending_.size() > limits_.headerBytes) return fail("part headers too long");
          return Status::kMore;
        }
        // Checked again because a single feed can deliver a whole oversized block, terminator
        // included.
        if (end > limits_.headerBytes) return fail("part headers too long");
        PartHeaders headers;
        if (!parseHeaders(std::string_view(pending_).substr(0, end), headers))
          return fail("malformed part headers");
        pending_.erase(0, end + skip);
        // onPartBegin runs after the header bytes are consumed and before any of the part's data.
        if (cb_.onPartBegin && !cb_.onPartBegin(headers)) return fail("part refused");
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        auto at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Everything but a possible partial delimiter at the end is part data.
          if (pending_.size() >= delimiter_.size()) {
            // Example: with a 7-byte delimiter and 100 buffered bytes, 94 are passed on and the
            // last 6 are kept in case they begin the delimiter.
            std::size_t safe = pending_.size() - (delimiter_.size() - 1);
            if (cb_.onPartData && !cb_.onPartData(std::string_view(pending_).substr(0, safe)))
              return fail("part data refused");
            pending_.erase(0, safe);
          }
          return Status::kMore;
        }
        // Data before the delimiter is flushed first, and skipped when empty; then onPartEnd
        // closes the part.
        if (at > 0 && cb_.onPartData && !cb_.onPartData(std::string_view(pending_).substr(0, at)))
          return fail("part data refused");
        if (cb_.onPartEnd && !cb_.onPartEnd()) return fail("part refused");
        // The delimiter is consumed here so that kAfterDelimiter sees what follows the boundary:
        // "--", padding or CRLF.
        pending_.erase(0, at + delimiter_.size());
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kEpilogue:
        return Status::kDone;
      case State::kFailed:
        return Status::kError;
    }
  }
}

}  // namespace velmora::backend::multipart
