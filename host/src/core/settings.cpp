/*
 * Builds the host's settings once from the two URLs the build must define; compilation fails when
 * either is missing.
 */
#include "settings.hpp"

#ifndef VELMORA_BACKEND_URL
#error "VELMORA_BACKEND_URL must be defined by the build"
#endif
#ifndef VELMORA_ADMIN_FRONTEND_URL
#error "VELMORA_ADMIN_FRONTEND_URL must be defined by the build"
#endif

namespace velmora {

const Settings& buildSettings() {
    static const Settings settings{VELMORA_BACKEND_URL, VELMORA_ADMIN_FRONTEND_URL};
    return settings;
}

}  // namespace velmora
