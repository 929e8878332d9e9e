// The address look-up: the table's ranges at their edges, both address families, and the
// answer in the public services' shape through a real server.
#include "domain/geo.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using backend::domain::locateAddress;

// Checks locateAddress, which turns an address string into an optional record of country, region,
// city and org, and the /geo route that serves it over HTTP without a token. The table cases sit
// on both sides of each reserved range's edge and cover IPv4, IPv6 and IPv4-mapped IPv6 text. The
// refusal cases show that only a bare address in plain form is accepted. The route test compares
// the JSON body field by field and checks that a bad address gets a 400.
TEST(GeoTable, NamesReservedRangesAndKnownAddresses) {
  struct Case {
    const char* address;
    const char* city;  // "" for an address the table does not know
    const char* org;
  };
  const Case cases[] = {
      {"127.0.0.1", "本机回环地址", "本机"},
      {"127.255.255.254", "本机回环地址", "本机"},
      {"::1", "本机回环地址", "本机"},
      {"::ffff:127.0.0.1", "本机回环地址", "本机"},
      {"10.1.2.3", "局域网地址", "局域网"},
      {"172.16.0.1", "局域网地址", "局域网"},
      {"172.31.255.255", "局域网地址", "局域网"},
      {"172.32.0.1", "", ""},  // just past the private /12
      {"172.15.255.255", "", ""},
      {"192.168.100.7", "局域网地址", "局域网"},
      {"fd12:3456::1", "局域网地址", "局域网"},
      {"169.254.10.20", "链路本地地址", "局域网"},
      {"fe80::1", "链路本地地址", "局域网"},
      {"100.64.0.1", "运营商共享地址", "运营商内网"},
      {"100.128.0.1", "", ""},  // past the shared /10
      {"203.0.113.9", "文档示例地址", "保留地址"},
      {"2001:db8::42", "文档示例地址", "保留地址"},
      {"8.8.8.8", "Mountain View", "AS15169 Google LLC"},
      {"2001:4860:4860::8888", "Mountain View", "AS15169 Google LLC"},
      {"114.114.114.114", "Nanjing", "AS21859 Nanjing Xinfeng Information Technologies"},
      {"9.9.9.9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto record = locateAddress(c.address);
    // Unknown public addresses still yield a record, just with empty city and org; the empty
    // optional is kept for text that is not an address at all.
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->city, c.city);
    EXPECT_EQ(record->org, c.org);
  }
  // A second address from the same range checks country and region, which the table above does not
  // compare.
  auto google = locateAddress("8.8.4.4");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->countryName, "United States");
  EXPECT_EQ(google->region, "California");
}

TEST(GeoTable, RefusesWhatIsNotAnAddress) {
  // Each entry breaks one rule: empty, a host name, too few or too many parts, an octet over 255,
  // a leading zero, a port, a zone id, a bad hex digit, leading space, a prefix length, or a path.
  for (const char* text : {"", "localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4:80", "fe80::1%eth0",
                           "::g", " 1.2.3.4", "1.2.3.4/24", "../../etc/passwd"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(locateAddress(text).has_value());
  }
}

TEST(GeoRoute, AnswersThePublicServicesShapeWithoutSignIn) {
  TestServer server;
  auto r = server.api().get("/geo/8.8.8.8/json/");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is the bare record, compared whole, not wrapped in code, message and data as the REST
  // answers are.
  auto body = r.envelope();
  EXPECT_EQ(body, (json{{"ip", "8.8.8.8"},
                        {"country_name", "United States"},
                        {"region", "California"},
                        {"city", "Mountain View"},
                        {"org", "AS15169 Google LLC"}}));

  // An IPv6 address arrives percent-encoded, as the page's escaping sends it.
  auto v6 = server.api().get("/geo/%3A%3A1/json/");
  ASSERT_EQ(v6.status, 200) << v6.body;
  EXPECT_EQ(v6.envelope().value("city", ""), "本机回环地址");

  auto bad = server.api().get("/geo/not-an-ip/json/");
  // A bad address gets HTTP 400 with an error flag and no location fields.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.envelope().value("error", false), true);
  EXPECT_FALSE(bad.envelope().contains("city"));
}

}  // namespace
}  // namespace velmora::test
