/*
 * Tests the handler that assetHandler builds over an in-memory MapTree: which requests it serves
 * from frontend/dist, which fall back to the start page with the backend script injected, which
 * redirect to the console, which reach the relay callback and which open a browser. Each test
 * builds a Fixture whose relay and openBrowser callbacks record their calls, sends requests
 * through serve, and checks the RecordingWriter it gets back. The last tests call injectStartPage,
 * cleanPath and queryValue directly.
 */
#include "asset_handler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "recording_writer.hpp"

namespace velmora {
namespace {

using test::RecordingWriter;

// The backend URL comes first and the console URL second; the console URL ends in a slash and
// redirects append the path after it, which is why the expected locations below hold "//tenant".
const Settings kSettings{"https://api.example.test:8443", "https://console.example.test/"};
const std::string kStartPage = "<html><head><title>x</title></head><body></body></html>";
// The exact snippet the handler must inject: the backend URL as given, and a WebSocket URL made by
// turning https into wss and appending "/ws".
const std::string kScript =
    R"(<script>window.__DESKTOP_BACKEND__="https://api.example.test:8443";)"
    R"(window.__DESKTOP_WS__="wss://api.example.test:8443/ws";</script>)";
// kStartPage with kScript placed just before its "</head>".
const std::string kInjected = "<html><head><title>x</title>" + kScript + "</head><body></body></html>";
// Served as a plain file: debug.html keeps its head untouched, while index.html files, the nested
// one included, get the script.
const std::string kDebugPage = "<html><head><title>调试信息</title></head></html>";

// A function-local static, so the tree is built once and outlives every Fixture that keeps a
// pointer to it. The two secret.txt entries lie outside frontend/dist, so the traversal cases can
// show that they are never read.
const MapTree& fixtureTree() {
    static const MapTree tree({
        {"frontend/dist/index.html", kStartPage},
        {"frontend/dist/debug.html", kDebugPage},
        {"frontend/dist/logo.png", "\x89PNG-logo"},
        {"frontend/dist/assets/app.js", "console.log(1)"},
        {"frontend/dist/assets/app.js.br", "brotli-bytes"},
        {"frontend/dist/assets/Font.WOFF2", "upper"},
        {"frontend/dist/nested/index.html", "<head></head>nested"},
        {"frontend/secret.txt", "outside the dist folder"},
        {"secret.txt", "outside the tree"},
    });
    return tree;
}

// opened and relayed record each call of the two callbacks, so tests can check that a request
// reached neither.
struct Fixture {
    std::vector<std::string> opened;
    std::vector<std::string> relayed;
    Handler handler;

    // The tree is taken by reference and stored as a pointer, so the caller must keep it alive as
    // long as the fixture.
    explicit Fixture(const FileTree& files = fixtureTree()) {
        handler = assetHandler({
            .files = &files,
            .settings = kSettings,
            .relay = [this](const Request& r, ResponseWriter& w) {
                // Records the path and raw query joined by "?", e.g. "/api/v1/login?a=%41",
                // showing the query is passed on undecoded.
                relayed.push_back(r.path + "?" + r.rawQuery);
                // An unusual status, so a test can tell from the status alone that a request went
                // to the relay.
                w.writeHeader(299);
            },
            .openBrowser = [this](const std::string& url) { opened.push_back(url); },
        });
    }

    // Builds a GET-style request with no headers or body, runs the handler, and returns the writer
    // by value for the test to inspect.
    RecordingWriter serve(std::string path, std::string query = "", std::string method = "GET") {
        Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.rawQuery = std::move(query);
        RecordingWriter w;
        handler(req, w);
        return w;
    }
};

struct FileCase {
    const char* path;
    std::string body;
    // Lets one table hold both typed answers and answers whose type is left to later sniffing.
    const char* contentType;  // nullptr: the handler sets none
};

// Every case must answer 200 with Cache-Control no-cache. A fallback keeps the type of the
// requested name when its extension is known, as for missing.js or logo-small.png, and gets none
// for directories and app routes.
TEST(AssetHandler, ServesFilesWithFallbackInjectionAndTypes) {
    const FileCase cases[] = {
        {"/", kInjected, "text/html; charset=utf-8"},
        {"/index.html", kInjected, "text/html; charset=utf-8"},
        {"/admin/index.html", kInjected, "text/html; charset=utf-8"},
        {"/admin", kInjected, nullptr},                 // a directory: fallback
        {"/admin/", kInjected, nullptr},
        {"/admin/workspace/chat", kInjected, nullptr},  // route of the app: fallback, type sniffed later
        {"/admin/assets/missing.js", kInjected, "application/javascript"},  // requested name decides
        {"/logo-small.png", kInjected, "image/png"},
        {"/tenantx", kInjected, nullptr},               // not a console path
        {"/administrator", kInjected, nullptr},         // becomes "istrator"
        {"/admin/assets/app.js", "console.log(1)", "application/javascript"},
        {"/assets/app.js", "console.log(1)", "application/javascript"},
        {"/admin/assets/app.js.br", "brotli-bytes", nullptr},  // served as itself, never substituted
        {"/admin/assets/Font.WOFF2", "upper", nullptr},        // extensions are case-sensitive
        {"/debug.html", kDebugPage, "text/html; charset=utf-8"},
        {"/admin/debug.html", kDebugPage, "text/html; charset=utf-8"},
        {"/admin/logo.png", "\x89PNG-logo", "image/png"},
        {"/admin/nested/index.html", "<head>" + kScript + "</head>nested", "text/html; charset=utf-8"},
        {"/admin/assets/../logo.png", "\x89PNG-logo", "image/png"},
        {"/admin//assets/./app.js", "console.log(1)", "application/javascript"},
        // ".." cannot leave frontend/dist: such names fall back to the start page.
        {"/../secret.txt", kInjected, nullptr},
        {"/admin/../../secret.txt", kInjected, nullptr},
        {"/admin/../../../../../../etc/passwd", kInjected, nullptr},
        {"/..\\..\\secret.txt", kInjected, nullptr},
        {"/assets/..\\..\\..\\secret.txt", kInjected, nullptr},
    };
    // One fixture serves every case; at the end neither callback may have been called, since no
    // path here belongs to the relay or the browser endpoint.
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingWriter w = f.serve(c.path);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.body, c.body);
        EXPECT_EQ(w.committed.get("Cache-Control").value_or(""), "no-cache");
        if (c.contentType)
            EXPECT_EQ(w.committed.get("Content-Type").value_or("<none>"), c.contentType);
        else
            EXPECT_FALSE(w.committed.has("Content-Type"));
    }
    EXPECT_TRUE(f.relayed.empty());
    EXPECT_TRUE(f.opened.empty());
}

// The query "x=1" never appears in a location, and "/tenantx" and "/superb" show that only a whole
// "tenant" or "super" segment redirects.
TEST(AssetHandler, ConsolePathsRedirectWithoutQueryOrAdminPrefix) {
    struct Case {
        const char* path;
        const char* location;
    } cases[] = {
        {"/tenant", "https://console.example.test//tenant"},
        {"/tenant/dashboard", "https://console.example.test//tenant/dashboard"},
        {"/super", "https://console.example.test//super"},
        {"/super/tenants/7", "https://console.example.test//super/tenants/7"},
        // A decoded path cannot split the header or smuggle markup into the answer.
        {"/tenant/a b\r\nSet-Cookie: x=1", "https://console.example.test//tenant/a%20b%0D%0ASet-Cookie:%20x=1"},
        {"/tenant/\"><script>", "https://console.example.test//tenant/%22%3E%3Cscript%3E"},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingWriter w = f.serve(c.path, "x=1");
        EXPECT_EQ(w.status(), 302);
        EXPECT_EQ(w.committed.get("Location").value_or(""), c.location);
        // The redirect body must not echo the path as markup.
        EXPECT_EQ(w.body.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(f.serve("/tenantx").status(), 200);
    EXPECT_EQ(f.serve("/superb").status(), 200);
}

// A fresh fixture per case, so opened holds only that request's calls. Only the first valid path
// value is used, appended to the console URL plus "admin"; an empty or missing path opens nothing
// but the endpoint still answers {"ok":true}.
TEST(AssetHandler, OpenBrowserEndpoint) {
    struct Case {
        const char* query;
        std::vector<std::string> opened;
    } cases[] = {
        {"", {}},
        {"path=", {}},
        {"other=1", {}},
        {"path=%2Fsuper", {"https://console.example.test/admin/super"}},
        {"path=/tenant&path=/super", {"https://console.example.test/admin/tenant"}},
        {"path=%2Ftenant%2Ftickets%3Fid%3D4", {"https://console.example.test/admin/tenant/tickets?id=4"}},
        {"path=%zz&path=/tenant", {"https://console.example.test/admin/tenant"}},  // bad escape skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Fixture f;
        RecordingWriter w = f.serve("/api/open-browser", c.query, "POST");
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.committed.get("Content-Type").value_or(""), "application/json");
        EXPECT_EQ(w.body, R"({"ok":true})");
        EXPECT_EQ(f.opened, c.opened);
        EXPECT_TRUE(f.relayed.empty());
    }
}

TEST(AssetHandler, ApiAndUploadsGoToTheRelay) {
    Fixture f;
    // "/api/open-browser/x" goes to the relay because the browser endpoint matches only its exact
    // path; "/api/" alone still carries the relay prefix.
    for (const char* path : {"/api/v1/login", "/api/open-browser/x", "/uploads/a.png", "/api/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(f.serve(path, "a=%41").status(), 299);
    }
    EXPECT_EQ(f.relayed.size(), 4u);
    EXPECT_EQ(f.relayed[0], "/api/v1/login?a=%41");
    // Only the prefixes with their slash belong to the relay.
    EXPECT_EQ(f.serve("/api").status(), 200);
    EXPECT_EQ(f.serve("/uploads").status(), 200);
    EXPECT_EQ(f.relayed.size(), 4u);
}

// With no index.html in the tree the fallback has nothing to serve and answers a plain-text 404,
// while files that exist are still served.
TEST(AssetHandler, NoStartPageAnswers404) {
    MapTree empty(std::map<std::string, std::string, std::less<>>{{"frontend/dist/assets/app.js", "x"}});
    Fixture f(empty);
    RecordingWriter w = f.serve("/admin/workspace");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body, "Not Found\n");
    EXPECT_EQ(w.committed.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(w.committed.get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(f.serve("/assets/app.js").status(), 200);
}

// Only the first lowercase "</head>" receives the script; a page without it, an uppercase
// "</HEAD>" and an empty page come back unchanged. An http backend yields a ws URL.
TEST(StartPageInjection, InsertsBeforeFirstHeadCloseOnly) {
    const Settings plain{"http://127.0.0.1:8600", ""};
    const std::string script =
        R"(<script>window.__DESKTOP_BACKEND__="http://127.0.0.1:8600";window.__DESKTOP_WS__="ws://127.0.0.1:8600/ws";</script>)";
    struct Case {
        std::string page, expected;
    } cases[] = {
        {"<head></head><p></head>", "<head>" + script + "</head><p></head>"},
        {"<html><body>no head</body></html>", "<html><body>no head</body></html>"},
        {"</HEAD>", "</HEAD>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(injectStartPage(c.page, plain), c.expected);
}

// Backslashes count as separators, empty and "." segments vanish, leading and trailing slashes are
// dropped, and ".." above the root disappears, e.g. "frontend/dist/../../../x" becomes "x".
TEST(CleanPath, ResolvesDotsAndSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"frontend/dist/a.js", "frontend/dist/a.js"},     {"frontend/dist/", "frontend/dist"},
        {"frontend/dist/../x", "frontend/x"},             {"frontend/dist/../../../x", "x"},
        {"frontend//dist/./b/../c", "frontend/dist/c"},   {"frontend\\dist\\a.js", "frontend/dist/a.js"},
        {"..", ""},                                       {"/a/", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// The first usable occurrence wins, "+" decodes to a space, the key is decoded too ("p%61th"
// matches "path"), a key without "=" gives an empty value, and a value with a broken escape is
// skipped, so "path=%4" alone gives nullopt.
TEST(QueryValue, DecodesFormQueries) {
    struct Case {
        const char* query;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"path=%2Fa+b", "path", "/a b"}, {"a=1&path=x&path=y", "path", "x"}, {"path", "path", ""},
        {"pat=1", "path", std::nullopt}, {"path=%4", "path", std::nullopt}, {"&&path=1&", "path", "1"},
        {"p%61th=2", "path", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.value) << c.query;
}

}  // namespace
}  // namespace velmora
