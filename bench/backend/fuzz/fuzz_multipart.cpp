// libFuzzer target for the upload body reader: arbitrary bytes, fed in pieces whose sizes come
// from the input itself, with the Content-Type parser on the first line. Checks that nothing
// read out exceeds what went in and that a finished reader stays finished.
#include "util/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mp = velmora::backend::multipart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto eol = in.find('\n');
  std::string_view first = in.substr(0, eol);
  (void)mp::boundaryOf(first);
  if (eol == std::string_view::npos || in.size() < eol + 2) return 0;
  std::size_t step = 1 + static_cast<unsigned char>(in[eol + 1]) % 97;
  std::string_view body = in.substr(eol + 2);
  std::string boundary = mp::boundaryOf(first).value_or("b0undary");

  std::size_t out = 0, parts = 0, open = 0;
  mp::Reader::Callbacks cb;
  cb.onPartBegin = [&](const mp::PartHeaders& h) {
    ++parts;
    ++open;
    return h.name != "stop";
  };
  cb.onPartData = [&](std::string_view d) {
    if (open != 1) std::abort();  // data only inside a part
    out += d.size();
    return true;
  };
  cb.onPartEnd = [&] {
    if (open != 1) std::abort();
    --open;
    return true;
  };
  mp::Reader reader(boundary, cb, mp::Limits{512, 8});
  auto status = mp::Reader::Status::kMore;
  for (std::size_t at = 0; at < body.size() && status == mp::Reader::Status::kMore; at += step)
    status = reader.feed(body.substr(at, step));
  if (status == mp::Reader::Status::kMore) status = reader.finish();
  if (out > body.size() || parts > 8) std::abort();
  if (status == mp::Reader::Status::kDone && reader.feed("more") != mp::Reader::Status::kDone) std::abort();
  return 0;
}
