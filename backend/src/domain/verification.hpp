// The human check (a small sum) that guards SMS sending, and the SMS codes themselves. There
// is no SMS gateway: every code is answered back to the caller in mock mode.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

#include <string>

namespace velmora::backend::domain {

enum class SmsCheck { kOk, kWrong, kExpired };

// Checks `code` against the latest unused code sent to `phone` and consumes it on a match.
// A wrong code counts as an attempt; runs on the caller's transaction, which the caller
// commits also on kWrong so that the attempt is kept.
SmsCheck checkSmsCode(db::Database& db, const Services& services, const std::string& phone,
                      const std::string& code);
// The refusal that matches a failed check.
http::ApiError smsCodeError(SmsCheck result);

// An SVG image of the question, as a data URL usable as an image source.
std::string captchaImage(const std::string& question);

// GET /captcha/generate, POST /sms/send
void registerVerificationRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
