// The bridge between a custom URI scheme of WebKit and the host's handler: each request is
// handed to the handler on a worker thread of its own (the relay may block for its whole
// exchange time-out), and the answer streams back to WebKit as the handler writes it.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "http.hpp"

namespace velmora {

class SchemeBridge {
public:
    explicit SchemeBridge(const Handler& handler);
    ~SchemeBridge();
    SchemeBridge(const SchemeBridge&) = delete;
    SchemeBridge& operator=(const SchemeBridge&) = delete;

    void registerScheme(WebKitWebContext* context, const char* scheme);

    // Ends every answer still streaming, waits for the handler calls still running and runs
    // the main-thread work they left. Call on the main thread once the main loop has ended;
    // requests arriving afterwards fail.
    void shutdown();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// WebKit follows no redirect answered by a scheme handler. A request answered with one fails
// with an error of this domain whose message is the resolved target; for the main frame's own
// load (the only one that raises load-failed) the window loads the target itself.
GQuark schemeRedirectQuark();

// Splits a URI of the scheme ("app://localhost/a%20b?x=1#f") into the decoded path ("/a b")
// and the raw query ("x=1"). A path with a malformed escape is passed on as it was.
void splitSchemeUri(std::string_view uri, std::string& path, std::string& rawQuery);

}  // namespace velmora
