// The standard logger: one line per call on standard error, prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". Lines never carry tokens or passwords.
#pragma once

#include <string_view>

namespace velmora {

void logLine(std::string_view text);

// While a LogWriter lives, logged lines are written by a thread of its own, whatever has
// gathered in one write every few milliseconds: an event loop then never waits on standard
// error between a request and its answer, and a busy one does not write once per line. Each
// line keeps the time it was logged; the lines still pending are written when the writer ends.
// At most one lives at a time.
class LogWriter {
public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;
};

}  // namespace velmora
