// The script injected at document start into every frame. WebKit crashes reading a request body
// that holds a Blob or File when the request goes to a custom URI scheme, so the script turns
// FormData, Blob and File bodies of `fetch` and of asynchronous XMLHttpRequest into plain bytes
// (a hand-built multipart/form-data body for FormData) before they leave the page. Requests to
// other origins keep their bodies as they are.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// `scheme` is the internal origin's scheme without the colon ("app").
std::string bodyScript(std::string_view scheme);

}  // namespace velmora
