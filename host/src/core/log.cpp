#include "log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace velmora {

void logLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line.append(text);
    line.push_back('\n');
    // One fwrite per line keeps lines whole when several request tasks log at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmora
