// Slow routes (Pace::kSlow) are served on a small worker pool instead of an io thread. Internal
// to the server: included by server.cpp and ws_session.cpp only, since it brings Asio in.
#pragma once

#include <utility>

#include "http/api.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velmora::backend::http {

class Router;

// Runs router.handle(request) on `workers`; the caller resumes on its own executor with the answer.
boost::asio::awaitable<ApiResponse> handleOnWorkers(boost::asio::thread_pool& workers, const Router& router,
                                                    ApiRequest request);

}  // namespace velmora::backend::http
