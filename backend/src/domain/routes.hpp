// Every operation of the API is registered here, in one place.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

void registerAllRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
