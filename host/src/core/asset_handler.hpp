// The one handler behind the page's internal origin: the local browser-launch endpoint, the
// relay of /api/ and /uploads/, the console redirects, and the embedded files.
#pragma once

#include <functional>
#include <string>

#include "file_tree.hpp"
#include "http.hpp"
#include "settings.hpp"

namespace velmora {

struct AssetHandlerOptions {
    const FileTree* files = nullptr;
    Settings settings;
    Handler relay;                                          // proxyAPI
    std::function<void(const std::string&)> openBrowser;  // openBrowser
};

Handler assetHandler(AssetHandlerOptions options);

// Whether the handler hands a request for `path` to the relay.
bool isRelayed(std::string_view path);

// The page with the script that publishes the backend origins inserted before its first
// "</head>"; a page without one comes back unchanged.
std::string injectStartPage(std::string_view page, const Settings& settings);

// "/a/./b//../c" → "a/c": the lexical clean of a slash path (backslashes count as slashes);
// ".." never climbs above the start. The result has no leading slash.
std::string cleanPath(std::string_view path);

// The target of a console path ("/super", "/tenant" and below), or empty for other paths.
std::string consoleRedirect(std::string_view path, const Settings& settings);

}  // namespace velmora
