// Start-up of the desktop host: the settings and tables, the asset handler over the embedded
// user interface, then either the desktop window or, with --serve, the loopback server.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "asset_handler.hpp"
#include "file_tree.hpp"
#include "open_browser.hpp"
#include "relay.hpp"
#include "serve.hpp"
#include "settings.hpp"
#ifdef VELMORA_HAVE_GTK
#include "window.hpp"
#endif

int main(int argc, char** argv) {
    using namespace velmora;
    // A reader that went away (the page, a closed socket) must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    const Settings& settings = buildSettings();
    Relay relay({settings.backendURL});
    Handler handler = assetHandler({
        .files = &embeddedTree(),
        .settings = settings,
        .relay = [&relay](const Request& req, ResponseWriter& w) { relay.proxyAPI(req, w); },
        .openBrowser = openBrowser,
    });

    if (argc == 3 && std::string_view(argv[1]) == "--serve") return runServe(handler, argv[2], &relay);
    if (argc == 1) {
#ifdef VELMORA_HAVE_GTK
        return runWindow(handler);
#else
        std::fprintf(stderr, "this build has no desktop window; use --serve 127.0.0.1:PORT\n");
        return 1;
#endif
    }
    std::fprintf(stderr, "usage: %s [--serve 127.0.0.1:PORT]\n", argv[0]);
    return 2;
}
