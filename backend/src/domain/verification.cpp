/*
 * Serves a small sum challenge and sends mock SMS codes only after that challenge is answered; it
 * also checks those codes for the account operations. generateCaptcha stores the answer with an
 * expiry and returns the question both as text and as an SVG data URL. sendSms uses up the
 * challenge through checkCaptcha, enforces a resend interval per phone, and stores a six-digit
 * code that the response hands back directly. checkSmsCode later reads only the newest code for
 * the phone, counts wrong tries and marks a match consumed. Times are stored as formatted text and
 * compared after parseTime.
 */
#include "domain/verification.hpp"

#include "util/ids.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <cstdio>

namespace velmora::backend::domain {

namespace {

constexpr const char* kDeleteExpiredCaptchas = "DELETE FROM captchas WHERE expires_at < ?1";
constexpr const char* kInsertCaptcha =
    "INSERT INTO captchas (captcha_id, answer, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kSelectCaptcha = "SELECT answer, expires_at FROM captchas WHERE captcha_id = ?1";
constexpr const char* kDeleteCaptcha = "DELETE FROM captchas WHERE captcha_id = ?1";

constexpr const char* kLatestSmsForPhone =
    "SELECT id, code, created_at, expires_at, attempts, consumed_at FROM sms_codes "
    "WHERE phone = ?1 ORDER BY id DESC LIMIT 1";
constexpr const char* kInsertSms =
    "INSERT INTO sms_codes (phone, code, created_at, expires_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kCountSmsAttempt = "UPDATE sms_codes SET attempts = attempts + 1 WHERE id = ?1";
constexpr const char* kConsumeSms = "UPDATE sms_codes SET consumed_at = ?2 WHERE id = ?1";
constexpr const char* kDeleteOldSms = "DELETE FROM sms_codes WHERE phone = ?1 AND expires_at < ?2";

// sodium_base64_ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, so the
// buffer is one byte longer than the text. For a 3-byte input, 5 bytes are reserved and 4 are the
// encoding.
std::string base64(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

http::ApiResponse generateCaptcha(http::RequestContext& ctx, Services& services) {
  // The stored answer is the integer a + b, while the question text, such as "7 + 12 = ?", is what
  // gets drawn.
  int a = 1 + static_cast<int>(randomBelow(20));
  int b = 1 + static_cast<int>(randomBelow(20));
  std::string question = std::to_string(a) + " + " + std::to_string(b) + " = ?";
  std::string id = randomToken(18);
  auto now = services.clock.now();
  db::Transaction tx(ctx.db);
  // Expired challenges are swept on each generation, in the same transaction as the insert, so
  // unanswered challenges do not pile up.
  ctx.db.prepare(kDeleteExpiredCaptchas).bindAll(formatTime(now)).run();
  ctx.db.prepare(kInsertCaptcha)
      .bindAll(id, a + b, formatTime(now), formatTime(now + services.rules.captchaLife))
      .run();
  tx.commit();
  return http::ok({{"captcha_id", id},
                   {"question", question},
                   {"question_image", captchaImage(question)},
                   {"expires_in", services.rules.captchaLife.count()}});
}

// A challenge is good for one answer: it is removed whatever the answer was.
void checkCaptcha(db::Database& db, const Services& services, const std::string& id, const std::string& answer) {
  std::optional<std::int64_t> expected;
  {
    // The lookup and the delete share one transaction, and the challenge is deleted before the
    // answer is compared, so a wrong answer cannot be retried against the same id. expected stays
    // empty for an unknown id, an expired one, or one whose expiry does not parse.
    db::Transaction tx(db);
    auto s = db.prepare(kSelectCaptcha);
    s.bindAll(id);
    if (s.step()) {
      auto expires = parseTime(s.getText(1));
      if (expires && *expires > services.clock.now()) expected = s.getInt(0);
    }
    db.prepare(kDeleteCaptcha).bindAll(id).run();
    tx.commit();
  }
  if (!expected) throw http::ApiError(http::kCaptchaInvalid, "安全验证已失效，请换一题");
  // The answer is compared as trimmed text against the decimal sum, so " 19 " matches 19 but "019"
  // does not.
  std::string given = trim(answer);
  if (given != std::to_string(*expected)) throw http::ApiError(http::kCaptchaInvalid, "计算结果错误，请重试");
}

// Accepts the answer as a JSON integer or as a string. An integer is turned into decimal text, so
// both forms go through the same text comparison in checkCaptcha. A missing or blank string is
// refused before the challenge is touched.
std::string answerText(const http::JsonBody& body) {
  const auto& raw = body.raw();
  auto it = raw.find("answer");
  if (it != raw.end() && it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  auto text = body.optionalString("answer");
  if (!text || trim(*text).empty()) throw http::badRequest("请输入计算结果");
  return *text;
}

http::ApiResponse sendSms(http::RequestContext& ctx, Services& services) {
  const auto& body = ctx.body();
  std::string phone = trim(body.requireString("phone"));
  if (!isMobileNumber(phone)) throw http::badRequest("请输入正确的手机号");
  auto captchaId = body.optionalString("captcha_id");
  if (!captchaId || captchaId->empty()) throw http::badRequest("请先完成安全验证");
  std::string answer = answerText(body);

  // The challenge is used up in its own committed transaction before the resend check, so a
  // request refused for sending too soon has still spent its challenge.
  checkCaptcha(ctx.db, services, *captchaId, answer);

  auto now = services.clock.now();
  db::Transaction tx(ctx.db);
  {
    auto last = ctx.db.prepare(kLatestSmsForPhone);
    last.bindAll(phone);
    if (last.step()) {
      auto sentAt = parseTime(last.getText(2));
      // Only the newest row for the phone counts. The remaining wait is rounded down to whole
      // seconds: with a 60 s interval and the last code sent 45 s ago, the message says 15.
      if (sentAt && now - *sentAt < services.rules.smsResendInterval) {
        auto wait = std::chrono::duration_cast<std::chrono::seconds>(services.rules.smsResendInterval - (now - *sentAt));
        throw http::ApiError(http::kTooManyRequests,
                             "发送过于频繁，请 " + std::to_string(wait.count()) + " 秒后再试");
      }
    }
  }
  char code[8];
  // Zero-pads to six digits, so 4207 becomes "004207". The 8-byte buffer holds six digits plus the
  // NUL.
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(randomBelow(1'000'000)));
  // Removes only this phone's expired codes. An unexpired earlier code stays in the table, but
  // checkSmsCode reads only the newest row, so the new code supersedes it.
  ctx.db.prepare(kDeleteOldSms).bindAll(phone, formatTime(now)).run();
  ctx.db.prepare(kInsertSms)
      .bindAll(phone, std::string(code), formatTime(now), formatTime(now + services.rules.smsCodeLife))
      .run();
  tx.commit();
  return http::ok({{"mock", true}, {"code", code}, {"expires_in", services.rules.smsCodeLife.count()}});
}

}  // namespace

SmsCheck checkSmsCode(db::Database& db, const Services& services, const std::string& phone,
                      const std::string& code) {
  auto s = db.prepare(kLatestSmsForPhone);
  s.bindAll(phone);
  if (!s.step()) return SmsCheck::kExpired;
  std::int64_t id = s.getInt(0);
  auto expires = parseTime(s.getText(3));
  auto now = services.clock.now();
  // The newest row is final: if it is consumed, has an unparseable or past expiry, or has reached
  // smsMaxAttempts, the result is kExpired, even when the code given is right and an older row
  // would match.
  if (!s.isNull(5) || !expires || *expires <= now || s.getInt(4) >= services.rules.smsMaxAttempts)
    return SmsCheck::kExpired;
  // The comparison is exact text against the trimmed input, so leading zeros matter.
  if (s.getText(1) != trim(code)) {
    db.prepare(kCountSmsAttempt).bindAll(id).run();
    return SmsCheck::kWrong;
  }
  db.prepare(kConsumeSms).bindAll(id, formatTime(now)).run();
  return SmsCheck::kOk;
}

// Both failures share kSmsCodeInvalid and differ only in their message.
http::ApiError smsCodeError(SmsCheck result) {
  return result == SmsCheck::kWrong ? http::ApiError(http::kSmsCodeInvalid, "短信验证码错误")
                                    : http::ApiError(http::kSmsCodeInvalid, "短信验证码已失效，请重新获取");
}

std::string captchaImage(const std::string& question) {
  // Each character drawn on its own with a small random tilt and offset, over a few lines.
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"160\" height=\"56\" viewBox=\"0 0 160 56\">"
      "<rect width=\"160\" height=\"56\" fill=\"#f8f9ff\"/>";
  // Four random light lines across the 160x56 canvas serve as noise behind the glyphs.
  for (int i = 0; i < 4; ++i) {
    svg += "<line x1=\"" + std::to_string(randomBelow(160)) + "\" y1=\"" + std::to_string(randomBelow(56)) +
           "\" x2=\"" + std::to_string(randomBelow(160)) + "\" y2=\"" + std::to_string(randomBelow(56)) +
           "\" stroke=\"#c7c9f5\" stroke-width=\"1\"/>";
  }
  // x starts at 12 and moves 15 per glyph and 6 per space. In "7 + 12 = ?" the final "?" follows
  // five glyphs and four spaces, so it lands at 12 + 75 + 24 = 111.
  int x = 12;
  for (char c : question) {
    if (c == ' ') {
      x += 6;
      continue;
    }
    // Each glyph is rotated about its own anchor point (x, y), so the tilt turns it in place
    // instead of swinging it across the image.
    int tilt = static_cast<int>(randomBelow(31)) - 15;
    int y = 36 + static_cast<int>(randomBelow(7)) - 3;
    std::string ch(1, c);
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" transform=\"rotate(" +
           std::to_string(tilt) + " " + std::to_string(x) + " " + std::to_string(y) +
           ")\" font-family=\"monospace\" font-size=\"26\" font-weight=\"bold\" fill=\"#4f46e5\">" + ch +
           "</text>";
    x += 15;
  }
  svg += "</svg>";
  return "data:image/svg+xml;base64," + base64(svg);
}

// Both routes are open, so they can be reached before any sign-in.
void registerVerificationRoutes(http::Router& router, Services& services) {
  router.add("GET", "/captcha/generate", http::Access::open(),
             [&services](http::RequestContext& ctx) { return generateCaptcha(ctx, services); });
  router.add("POST", "/sms/send", http::Access::open(),
             [&services](http::RequestContext& ctx) { return sendSms(ctx, services); });
}

}  // namespace velmora::backend::domain
