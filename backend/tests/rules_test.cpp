// Pure text and time rules, as tables of accepted, refused and hostile inputs.
#include "util/clock.hpp"
#include "util/text.hpp"
#include "http/json_input.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace velmora::backend {
namespace {

// Each case pairs a rule with an input, so one loop checks all three validators. The usernames at
// the edges show the accepted length is 3 to 20 characters.
TEST(TextRules, MobileNumbersUsernamesAndEmails) {
  struct Case {
    bool (*rule)(std::string_view);
    const char* input;
    bool accepted;
  };
  const Case cases[] = {
      {isMobileNumber, "13800000000", true},   {isMobileNumber, "19912345678", true},
      {isMobileNumber, "12800000000", false},  // second digit 2
      {isMobileNumber, "1380000000", false},   {isMobileNumber, "138000000000", false},
      {isMobileNumber, "1380000000a", false},  {isMobileNumber, "23800000000", false},
      {isMobileNumber, "", false},
      {isValidUsername, "abc", true},          {isValidUsername, "A_b_9", true},
      {isValidUsername, "ab", false},          {isValidUsername, "abcdefghijklmnopqrstu", false},  // 21
      {isValidUsername, "a-b-c", false},       {isValidUsername, "张三丰", false},
      {isValidUsername, "abc ", false},        {isValidUsername, "a'b;c", false},
      {isValidEmail, "a@b.c", true},           {isValidEmail, "first.last@mail.example.cn", true},
      {isValidEmail, "a@b.c.", true},          {isValidEmail, "a@bc", false},
      {isValidEmail, "@b.c", false},           {isValidEmail, "a@.c", false},
      {isValidEmail, "a b@c.d", false},        {isValidEmail, "a@b@c.d", false},
      {isValidEmail, "a@b.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.input), c.accepted) << c.input;
}

// utf8Length counts code points and returns npos for a truncated sequence or an invalid byte.
// truncateUtf8's limit is in bytes: 密码 takes 6 bytes, so a limit of 4 keeps only 密.
TEST(TextRules, CodePointLengthAndTruncation) {
  EXPECT_EQ(utf8Length("abc"), 3u);
  EXPECT_EQ(utf8Length("密码123"), 5u);
  EXPECT_EQ(utf8Length("\xE5\xAF"), std::string::npos);  // cut in the middle of a character
  EXPECT_EQ(utf8Length("\xFF"), std::string::npos);
  EXPECT_EQ(truncateUtf8("密码", 4), "密");  // never splits a character
  EXPECT_EQ(truncateUtf8("abc", 10), "abc");
}

// A date means midnight at the given UTC offset, so 2026-03-01 at +08:00 is 2026-02-28T16:00:00Z.
// Impossible days, unpadded fields, trailing text and signs are all refused, while 2024-02-29 is
// accepted because 2024 is a leap year.
TEST(TimeRules, DatesAreCalendarDaysOfTheGivenZone) {
  auto cst = std::chrono::hours(8);
  EXPECT_EQ(formatTime(*parseDate("2026-03-01", cst)), "2026-02-28T16:00:00Z");
  EXPECT_EQ(formatTime(*parseDate("2024-02-29", std::chrono::minutes(0))), "2024-02-29T00:00:00Z");
  for (const char* bad : {"2026-02-30", "2026-13-01", "2026-1-01", "20260101", "2026-01-01x", "", "abcd-ef-gh",
                          "2026-01-+1"})
    EXPECT_FALSE(parseDate(bad, cst)) << bad;
  // Times round-trip only in the T…Z form, and a space in place of T is refused.
  EXPECT_EQ(formatTime(*parseTime("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(parseTime("2026-01-02 03:04:05"));
}

// The first occurrence of a key wins, + decodes to a space, and a key without = reads as empty.
// Bad or incomplete percent escapes throw ApiError.
TEST(RequestInput, QueryDecodingAndBearerTokens) {
  auto q = http::QueryParams::parse("a=1&b=x+y%21&c=&a=2&d");
  EXPECT_EQ(q.get("a"), "1");  // the first occurrence wins
  EXPECT_EQ(q.get("b"), "x y!");
  EXPECT_EQ(q.get("c"), "");
  EXPECT_EQ(q.get("d"), "");
  EXPECT_FALSE(q.get("e"));
  EXPECT_THROW(http::QueryParams::parse("a=%zz"), http::ApiError);
  EXPECT_THROW(http::QueryParams::parse("a=%4"), http::ApiError);
  // getInt takes a name, a default, a minimum and a maximum. An empty value falls back to the
  // default 9. A non-number, trailing text or a value below the minimum throws rather than being
  // clamped.
  EXPECT_EQ(q.getInt("a", 9, 1, 5), 1);
  EXPECT_EQ(q.getInt("c", 9, 1, 5), 9);
  EXPECT_THROW(q.getInt("b", 9, 1, 5), http::ApiError);
  EXPECT_THROW(http::QueryParams::parse("p=0").getInt("p", 1, 1, 5), http::ApiError);
  EXPECT_THROW(http::QueryParams::parse("p=3x").getInt("p", 1, 1, 5), http::ApiError);

  // The scheme is matched without regard to case, extra blanks are skipped and the token is
  // trimmed. Another scheme or a missing token yields an empty string.
  EXPECT_EQ(http::bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(http::bearerToken("bearer  abc "), "abc");
  EXPECT_EQ(http::bearerToken("Basic abc"), "");
  EXPECT_EQ(http::bearerToken("Bearer"), "");
  EXPECT_EQ(http::bearerToken(""), "");
}

}  // namespace
}  // namespace velmora::backend
