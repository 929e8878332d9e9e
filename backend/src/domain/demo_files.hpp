// Small real files for the demo conversations, made here rather than shipped: a PNG picture,
// a one-page PDF and a text file; the short video clip is compiled in from backend/demo/.
#pragma once

#include <string>

namespace velmora::backend::domain {

// A `width` x `height` RGB gradient, uncompressed inside a valid zlib stream.
std::string makePng(int width, int height);
// One page with one line of (ASCII) text.
std::string makePdf(const std::string& line);
// A few seconds of VP8 video in WebM.
std::string demoVideo();

}  // namespace velmora::backend::domain
