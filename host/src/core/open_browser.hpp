#pragma once

#include <string>

namespace velmora {

// Logs "[nav] opening browser: URL" and hands the URL, as one argument that no shell parses,
// to the system's opener for web addresses. Does not wait; a failed launch is ignored.
void openBrowser(const std::string& url);

// The same with another opener program (tests point it at a recorder).
void openBrowserWith(const std::string& opener, const std::string& url);

}  // namespace velmora
