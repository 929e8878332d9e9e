/*
 * Wraps every answer in the {code, message, data} envelope: success uses code 0 and HTTP 200, a
 * failure its own status with null data.
 */
#include "http/api.hpp"

namespace velmora::backend::http {

json envelope(int code, std::string_view message, json data) {
  return json{{"code", code}, {"message", message}, {"data", std::move(data)}};
}

ApiResponse ok(json data) { return ApiResponse{200, envelope(kOk, "success", std::move(data))}; }

ApiResponse failure(const ApiError& e) {
  return ApiResponse{e.httpStatus, envelope(e.code, e.message, nullptr)};
}

}  // namespace velmora::backend::http
