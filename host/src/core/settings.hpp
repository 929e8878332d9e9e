// The host's two build-time origins, compiled in from the CMake cache variables
// VELMORA_BACKEND_URL and VELMORA_ADMIN_FRONTEND_URL and read from nowhere else.
#pragma once

#include <string>

namespace velmora {

struct Settings {
    std::string backendURL;        // origin of the backend service, no trailing slash
    std::string adminFrontendURL;  // origin of the web edition of the consoles
};

const Settings& buildSettings();

}  // namespace velmora
