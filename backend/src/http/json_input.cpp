/*
 * Reads request input into typed values and refuses bad input with a 400-coded ApiError before a
 * handler acts. JsonBody holds one parsed object, and each getter checks the type of one field,
 * treating an absent field and null alike. QueryParams splits a raw query on '&' and '=',
 * percent-decodes both halves with '+' as a space, and getInt converts a kept value within bounds.
 */
#include "http/json_input.hpp"

#include <charconv>

namespace velmora::backend::http {

JsonBody JsonBody::parse(const std::string& text) {
  // A body of only spaces, tabs or line breaks counts as empty and reads as {}, so a bare request
  // reaches handlers whose fields are all optional.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return JsonBody(json::object());
  // Parsing without exceptions yields a discarded value on bad syntax, which becomes a 400 here
  // instead of an exception that the router would turn into a 500.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) throw badRequest("请求体不是有效的 JSON");
  if (!value.is_object()) throw badRequest("请求体必须是 JSON 对象");
  return JsonBody(std::move(value));
}

std::string JsonBody::requireString(const char* field) const {
  auto v = optionalString(field);
  if (!v) throw badRequest(std::string("缺少字段 ") + field);
  return *v;
}

std::optional<std::string> JsonBody::optionalString(const char* field) const {
  auto it = value_.find(field);
  if (it == value_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw badRequest(std::string("字段 ") + field + " 应为文本");
  return it->get<std::string>();
}

std::int64_t JsonBody::requireInt(const char* field) const {
  auto v = optionalInt(field);
  if (!v) throw badRequest(std::string("缺少字段 ") + field);
  return *v;
}

std::optional<std::int64_t> JsonBody::optionalInt(const char* field) const {
  auto it = value_.find(field);
  if (it == value_.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A float counts only when it has no fraction: 3.0 becomes 3, while 3.5 falls through to the
  // refusal.
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  throw badRequest(std::string("字段 ") + field + " 应为整数");
}

bool JsonBody::optionalBool(const char* field, bool fallback) const {
  auto it = value_.find(field);
  if (it == value_.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw badRequest(std::string("字段 ") + field + " 应为布尔值");
  return it->get<bool>();
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: in "%4", i is 0 and i + 2 = 2 reaches the size 2, so
      // the text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryParams QueryParams::parse(const std::string& rawQuery) {
  QueryParams q;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped; a pair without '=' keeps
    // its name with an empty value.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // One broken escape in any name or value refuses the whole query, not just that parameter.
    if (!name || !value) throw badRequest("查询参数编码无效");
    q.values_.emplace(std::move(*name), std::move(*value));  // the first occurrence wins
  }
  return q;
}

std::optional<std::string> QueryParams::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::int64_t QueryParams::getInt(const std::string& name, std::int64_t fallback, std::int64_t min,
                                 std::int64_t max) const {
  auto v = get(name);
  if (!v || v->empty()) return fallback;
  std::int64_t n = 0;
  // from_chars takes no leading spaces or '+', and the end check refuses trailing text: "12x"
  // stops at the x and fails, as does "-5" when min is 1.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < min || n > max)
    throw badRequest("参数 " + name + " 无效");
  return n;
}

}  // namespace velmora::backend::http
