// Serve mode: the asset handler on a loopback HTTP server, for browsers and tests.
#pragma once

#include <string>

#include "http.hpp"

namespace velmora {

// Listens on `address` ("127.0.0.1:PORT"; loopback addresses only) and serves `handler`
// until SIGINT or SIGTERM. Returns the process exit status; a failed start logs one line
// and returns 1.
int runServe(const Handler& handler, const std::string& address);

}  // namespace velmora
