/*
 * Builds the one handler for the page's internal origin, which tries four routes in a fixed order:
 * the browser-launch endpoint, the relay for /api/ and /uploads/, the console redirects, and file
 * serving from the tree under frontend/dist/. Request paths become tree names after a lexical
 * clean, so ".." cannot leave the dist folder. Names that are not found fall back to index.html.
 * The fallback's injected copy is built once, when the handler is created.
 */
#include "asset_handler.hpp"

#include <vector>

#include "mime_types.hpp"

namespace velmora {

namespace {

constexpr std::string_view kDistPrefix = "frontend/dist/";
constexpr std::string_view kFallback = "frontend/dist/index.html";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// True for root itself or for a path below it on a segment boundary: "/super" and "/super/x"
// match, but "/superx" does not.
bool isUnder(std::string_view path, std::string_view root) {
    return path == root || (startsWith(path, root) && path.size() > root.size() && path[root.size()] == '/');
}

// Returns the last segment's extension, dot included, or empty: "a/b.tar.gz" gives ".gz", and
// "a.b/c" gives nothing because its dot lies before the last slash.
std::string extensionOf(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string_view lastSegment(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void answerOpenBrowser(const Request& req, ResponseWriter& w, const AssetHandlerOptions& o) {
    std::string target = queryValue(req.rawQuery, "path").value_or("");
    if (!target.empty() && o.openBrowser) {
        std::string origin = o.settings.adminFrontendURL;
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        o.openBrowser(origin + "/admin" + target);
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"ok":true})");
}

// `startPage`: the tree's start page as served, injected once, since neither the tree nor the
// settings change.
void answerFile(const Request& req, ResponseWriter& w, const AssetHandlerOptions& o, const std::string& startPage) {
    // Maps "/" to "/index.html", strips an "/admin" prefix and then the leading slash, so
    // "/admin/assets/app.js" becomes "assets/app.js".
    std::string_view path = req.path;
    if (path == "/") path = "/index.html";
    if (startsWith(path, "/admin")) path.remove_prefix(6);
    if (startsWith(path, "/")) path.remove_prefix(1);
    const std::string_view requested = path;

    // Cleaning after prefixing lets ".." eat into the prefix: "/../secret.txt" becomes
    // "frontend/secret.txt", which fails the prefix test below and is never read.
    std::string name = cleanPath(std::string(kDistPrefix) + std::string(requested));
    std::optional<std::string_view> content;
    // Only names inside the tree are looked up, whatever the path's ".." segments say.
    if (startsWith(name, kDistPrefix)) content = o.files->read(name);
    bool fallback = false;
    // Any miss, a refused name included, serves index.html; a 404 comes only when the tree lacks
    // index.html too.
    if (!content) {
        content = o.files->read(kFallback);
        fallback = true;
    }
    if (!content) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.header().set("X-Content-Type-Options", "nosniff");
        w.writeHeader(404);
        w.write("Not Found\n");
        return;
    }

    std::string injected;
    std::string_view body = *content;
    // Only index.html pages are injected. The dist root's index.html and the fallback reuse the
    // copy prepared at creation, while an index.html in a subfolder is injected on each request.
    if (fallback || lastSegment(requested) == "index.html") {
        if (fallback || name == kFallback) {
            body = startPage;
        } else {
            injected = injectStartPage(body, o.settings);
            body = injected;
        }
    }
    w.header().set("Cache-Control", "no-cache");
    if (auto it = mimeTypes.find(extensionOf(requested)); it != mimeTypes.end())
        w.header().set("Content-Type", it->second);
    w.writeHeader(200);
    w.write(body);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::string normalized(path);
    for (char& c : normalized)
        if (c == '\\') c = '/';
    std::string_view rest = normalized;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto seg : parts) {
        if (!out.empty()) out.push_back('/');
        out.append(seg);
    }
    return out;
}

std::string injectStartPage(std::string_view page, const Settings& settings) {
    size_t at = page.find("</head>");
    if (at == std::string_view::npos) return std::string(page);
    std::string ws = settings.backendURL;
    if (size_t http = ws.find("http"); http != std::string::npos) ws.replace(http, 4, "ws");
    std::string script = "<script>window.__DESKTOP_BACKEND__=\"" + settings.backendURL +
                         "\";window.__DESKTOP_WS__=\"" + ws + "/ws\";</script>";
    std::string out;
    out.reserve(page.size() + script.size());
    out.append(page.substr(0, at)).append(script).append(page.substr(at));
    return out;
}

std::string consoleRedirect(std::string_view path, const Settings& settings) {
    if (!isUnder(path, "/super") && !isUnder(path, "/tenant")) return {};
    return settings.adminFrontendURL + escapePath(path);
}

bool isRelayed(std::string_view path) {
    return path != "/api/open-browser" && (startsWith(path, "/api/") || startsWith(path, "/uploads/"));
}

Handler assetHandler(AssetHandlerOptions options) {
    std::string startPage;
    if (auto page = options.files ? options.files->read(kFallback) : std::nullopt)
        startPage = injectStartPage(*page, options.settings);
    return [o = std::move(options), startPage = std::move(startPage)](const Request& req, ResponseWriter& w) {
        // The launch endpoint is checked before the relay. With no relay set, /api/ and /uploads/
        // paths fall through to the redirect and file handling.
        if (req.path == "/api/open-browser") return answerOpenBrowser(req, w, o);
        if (isRelayed(req.path) && o.relay) return o.relay(req, w);
        if (std::string target = consoleRedirect(req.path, o.settings); !target.empty()) {
            w.header().set("Location", target);
            w.header().set("Content-Type", "text/html; charset=utf-8");
            w.writeHeader(302);
            w.write("<a href=\"" + target + "\">Found</a>.\n");
            return;
        }
        answerFile(req, w, o, startPage);
    };
}

}  // namespace velmora
