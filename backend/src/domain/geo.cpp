#include "domain/geo.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace velmora::backend::domain {

namespace {

// An address as 16 bytes: IPv4 in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that one
// prefix table serves both families.
using Address = std::array<std::uint8_t, 16>;

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton wants a terminated string and rejects anything but a plain address
  // (no zone index, no port, no leading zeros in IPv4 octets).
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string z(text);
  Address out{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

struct Range {
  const char* prefix;  // an address; with `bits` it names a network
  int bits;            // prefix length in the 128-bit form (IPv4 lengths + 96)
  GeoRecord record;
};

const GeoRecord kLoopback{"", "", "本机回环地址", "本机"};
const GeoRecord kPrivate{"", "", "局域网地址", "局域网"};
const GeoRecord kLinkLocal{"", "", "链路本地地址", "局域网"};
const GeoRecord kSharedNat{"", "", "运营商共享地址", "运营商内网"};
const GeoRecord kDocumentation{"", "", "文档示例地址", "保留地址"};
const GeoRecord kUnspecified{"", "", "未指定地址", "保留地址"};

// Reserved ranges first; then a few public resolvers, enough to show a located address.
const Range kRanges[] = {
    {"0.0.0.0", 96 + 8, kUnspecified},
    {"::", 128, kUnspecified},
    {"127.0.0.0", 96 + 8, kLoopback},
    {"::1", 128, kLoopback},
    {"10.0.0.0", 96 + 8, kPrivate},
    {"172.16.0.0", 96 + 12, kPrivate},
    {"192.168.0.0", 96 + 16, kPrivate},
    {"fc00::", 7, kPrivate},
    {"169.254.0.0", 96 + 16, kLinkLocal},
    {"fe80::", 10, kLinkLocal},
    {"100.64.0.0", 96 + 10, kSharedNat},
    {"192.0.2.0", 96 + 24, kDocumentation},
    {"198.51.100.0", 96 + 24, kDocumentation},
    {"203.0.113.0", 96 + 24, kDocumentation},
    {"2001:db8::", 32, kDocumentation},
    {"8.8.8.0", 96 + 24, {"United States", "California", "Mountain View", "AS15169 Google LLC"}},
    {"8.8.4.0", 96 + 24, {"United States", "California", "Mountain View", "AS15169 Google LLC"}},
    {"2001:4860:4860::", 48, {"United States", "California", "Mountain View", "AS15169 Google LLC"}},
    {"114.114.114.0", 96 + 24, {"China", "Jiangsu", "Nanjing", "AS21859 Nanjing Xinfeng Information Technologies"}},
    {"223.5.5.0", 96 + 24, {"China", "Zhejiang", "Hangzhou", "AS37963 Hangzhou Alibaba Advertising Co.,Ltd."}},
    {"223.6.6.0", 96 + 24, {"China", "Zhejiang", "Hangzhou", "AS37963 Hangzhou Alibaba Advertising Co.,Ltd."}},
};

bool inRange(const Address& address, const Range& range) {
  auto network = parseAddress(range.prefix);
  if (!network) return false;
  int bits = range.bits;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != ((*network)[i] & mask)) return false;
  }
  return true;
}

http::ApiResponse answerLocation(http::RequestContext& ctx) {
  const std::string& ip = ctx.param("ip");
  auto record = locateAddress(ip);
  // The public services' shape, not the envelope: the client reads it as they answer it.
  if (!record) return {400, {{"ip", ip}, {"error", true}, {"reason", "Invalid IP Address"}}};
  return {200,
          {{"ip", ip},
           {"country_name", record->countryName},
           {"region", record->region},
           {"city", record->city},
           {"org", record->org}}};
}

}  // namespace

std::optional<GeoRecord> locateAddress(std::string_view text) {
  auto address = parseAddress(text);
  if (!address) return std::nullopt;
  for (const auto& range : kRanges)
    if (inRange(*address, range)) return range.record;
  return GeoRecord{};
}

void registerGeoRoutes(http::Router& router, Services&) {
  router.add("GET", "/geo/{ip}/json", http::Access::open(), answerLocation);
}

}  // namespace velmora::backend::domain
