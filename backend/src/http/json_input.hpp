// Typed reads of a JSON request body and of a query string. Each failure is an ApiError with a
// Chinese message naming the field, thrown before the handler changes anything.
#pragma once

#include "http/api.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::backend::http {

class JsonBody {
 public:
  // An empty body reads as {}; anything but a JSON object is refused.
  static JsonBody parse(const std::string& text);
  explicit JsonBody(json value) : value_(std::move(value)) {}

  std::string requireString(const char* field) const;
  std::optional<std::string> optionalString(const char* field) const;
  std::int64_t requireInt(const char* field) const;
  std::optional<std::int64_t> optionalInt(const char* field) const;
  bool optionalBool(const char* field, bool fallback) const;
  const json& raw() const { return value_; }

 private:
  json value_;
};

class QueryParams {
 public:
  static QueryParams parse(const std::string& rawQuery);

  std::optional<std::string> get(const std::string& name) const;
  // Absent or empty gives `fallback`; otherwise a decimal integer within [min, max].
  std::int64_t getInt(const std::string& name, std::int64_t fallback, std::int64_t min,
                      std::int64_t max) const;

 private:
  std::map<std::string, std::string> values_;
};

// Percent-decoding of a URL component; '+' is a space when `plusIsSpace`. Nullopt on a broken
// escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace velmora::backend::http
