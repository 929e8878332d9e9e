// The desktop window: GTK 3 + WebKitGTK, with every request of the page for the internal
// origin delivered to `handler` through a custom URI scheme.
#pragma once

#include "http.hpp"

namespace velmora {

// Opens the main window at the start page and runs until it is closed. Returns the process
// exit status: 0 when the window was closed, 1 after one log line when the start failed.
int runWindow(const Handler& handler);

}  // namespace velmora
