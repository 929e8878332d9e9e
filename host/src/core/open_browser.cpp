#include "open_browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "log.hpp"

extern char** environ;

namespace velmora {

void openBrowserWith(const std::string& opener, const std::string& url) {
    logLine("[nav] opening browser: " + url);
    std::string program = opener;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    // Reap the opener when it ends, without making the caller wait for it.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void openBrowser(const std::string& url) { openBrowserWith("xdg-open", url); }

}  // namespace velmora
