// The standard logger: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Lines never carry tokens or passwords.
#pragma once

#include <string_view>

namespace velmora {

void logLine(std::string_view text);

// Lines logged on this thread while a LogBatch lives are written together, in order and each
// with the time it was logged, when the outermost batch ends. An event loop wraps a step that
// sends bytes in one, so that writing the log never sits between a request and its answer.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

}  // namespace velmora
