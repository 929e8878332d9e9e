// Where an IP address is, from a small table of our own, answered in the shape of the public
// IP-geolocation services (`GET /{ip}/json/` with `country_name`, `region`, `city`, `org`), so
// that a client built against the bundled backend looks addresses up without leaving the machine.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend::domain {

struct GeoRecord {
  std::string countryName;
  std::string region;
  std::string city;
  std::string org;
};

// The record of an address; empty fields for a public address the table does not know,
// nullopt when the text is not an IPv4 or IPv6 address.
std::optional<GeoRecord> locateAddress(std::string_view address);

// GET /geo/{ip}/json (a trailing slash included); open to everyone, like the public services.
void registerGeoRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
