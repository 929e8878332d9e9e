// libFuzzer target: raw bytes as one connection's input → serve mode's parsing, Host check and
// framing → the asset handler over a small tree, with a relay stand-in whose answer the input
// shapes (length, pieces, abort). Any crash or sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asset_handler.hpp"
#include "file_tree.hpp"
#include "serve.hpp"

namespace {

using namespace velmora;

// Answers /api/ and /uploads/ the way a relay can: a declared length (X-Len, possibly wrong),
// the request body echoed in pieces (X-Piece bytes each), and an abort when X-Abort is present.
void relayStandIn(const Request& req, ResponseWriter& w) {
    if (auto len = req.headers.get("X-Len")) w.header().set("Content-Length", std::string(*len));
    if (auto type = req.headers.get("X-Type")) w.header().set("Content-Type", std::string(*type));
    std::size_t piece = 1;
    if (auto p = req.headers.get("X-Piece"); p && !p->empty()) piece = static_cast<unsigned char>(p->front()) % 64 + 1;
    int status = 200;
    if (auto s = req.headers.get("X-Status"); s && s->size() == 3) status = std::atoi(std::string(*s).c_str());
    w.writeHeader(status);
    std::string_view body = req.body;
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (!w.write(body.substr(at, piece))) return;
    if (req.headers.has("X-Abort")) w.abort();
}

const Handler& handler() {
    static const MapTree tree(std::map<std::string, std::string, std::less<>>{
        {"frontend/dist/index.html", "<html><head><title>start</title></head><body></body></html>"},
        {"frontend/dist/assets/app.js", "console.log(1)"},
        {"frontend/dist/logo.png", "\x89PNG\r\n\x1a\n"},
        {"frontend/secret.txt", "outside"},
    });
    static const Handler h = assetHandler({
        .files = &tree,
        .settings = {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        .relay = relayStandIn,
        .openBrowser = [](const std::string&) {},
    });
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServeLimits limits;
    limits.bodyLimit = 1 << 20;  // keeps each run small; the limit's logic is the same
    std::string out = serveBuffer(handler(), std::string_view(reinterpret_cast<const char*>(data), size),
                                  "127.0.0.1:8080", limits);
    // Whatever came in, nothing outside the tree goes out.
    if (out.find("outside") != std::string::npos && std::string_view(reinterpret_cast<const char*>(data), size).find("outside") == std::string_view::npos)
        __builtin_trap();
    return 0;
}
