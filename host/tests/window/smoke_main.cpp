// The desktop window's smoke program: the real window over the test pages, behind the real
// asset handler and relay, with a loopback backend and a loopback web edition of the consoles.
// The page reports its checks through /__smoke/report; they and the program's own go to the
// report file as "ok NAME" or "FAIL NAME: detail" lines, which smoke.sh reads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "asset_handler.hpp"
#include "file_tree.hpp"
#include "relay.hpp"
#include "test_backend.hpp"
#include "window.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using test::BackendConnection;
using test::RawRequest;
using test::TestBackend;

struct Options {
    std::string phase = "first";  // "first" runs every check, "second" reads what the first stored
    std::string nonce;
    std::string pages;   // folder of the test pages
    std::string work;    // folder where smoke.sh drops its go-ahead files
    std::string report;  // report file
    int delayStartMs = 0;
};

class Report {
public:
    explicit Report(const std::string& path) : out_(path, std::ios::app) {}

    void line(std::string text) {
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        std::lock_guard lock(mutex_);
        out_ << text << '\n';
        out_.flush();
    }
    void check(const std::string& name, bool ok, const std::string& detail = {}) {
        line(ok ? "ok " + name : "FAIL " + name + ": " + detail);
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// The byte at offset i of a streamed answer (the page checks the same formula).
char patternByte(std::uint64_t i) { return static_cast<char>((i * 131 + i / 65536) & 255); }

std::uint64_t queryNumber(const Request& req, std::string_view key) {
    try {
        return std::stoull(queryValue(req.rawQuery, key).value_or("0"));
    } catch (const std::exception&) {
        return 0;
    }
}

// The routes under /__smoke/, answered by the program itself: the shell's streaming, early
// ends, statuses and concurrency, and the page's channel back to the report.
class SmokeRoutes {
public:
    SmokeRoutes(const Options& options, Report& report, std::string backendURL)
        : options_(options), report_(report), backendURL_(std::move(backendURL)) {}

    void serve(const Request& req, ResponseWriter& w) {
        std::string_view route = std::string_view(req.path).substr(9);  // after "/__smoke/"
        if (route == "config") return config(w);
        if (route == "report") {
            report_.line(req.body);
            w.writeHeader(204);
            return;
        }
        if (route == "stream") return stream(queryNumber(req, "size"), w);
        if (route == "slow-stream") return slowStream(w);
        if (route == "broken") return broken(queryValue(req.rawQuery, "mode").value_or(""), w);
        if (route == "status") return status(static_cast<int>(queryNumber(req, "code")), w);
        if (route == "barrier") return barrier(queryNumber(req, "n"), w);
        if (route == "wait") return waitForFile(queryValue(req.rawQuery, "name").value_or(""), w);
        w.writeHeader(404);
    }

private:
    void config(ResponseWriter& w) {
        w.header().set("Content-Type", "application/json");
        w.write(R"({"phase":")" + options_.phase + R"(","nonce":")" + options_.nonce + R"(","backend":")" +
                backendURL_ + R"("})");
    }

    static void stream(std::uint64_t size, ResponseWriter& w) {
        w.header().set("Content-Type", "application/octet-stream");
        std::string chunk;
        for (std::uint64_t at = 0; at < size; at += chunk.size()) {
            chunk.resize(std::min<std::uint64_t>(64 * 1024, size - at));
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(at + i);
            if (!w.write(chunk)) return;
        }
    }

    // Far longer than the page waits for: a writer that never learns of the page's abort
    // would write all of it.
    void slowStream(ResponseWriter& w) {
        w.header().set("Content-Type", "application/octet-stream");
        std::string chunk(64 * 1024, 's');
        for (int i = 0; i < 1024; ++i) {
            if (!w.write(chunk)) return report_.check("writer-saw-close", true);
            std::this_thread::sleep_for(5ms);
        }
        report_.check("writer-saw-close", false, "the writer wrote 64 MiB to a page that had stopped reading");
    }

    static void broken(std::string_view mode, ResponseWriter& w) {
        w.header().set("Content-Type", "application/octet-stream");
        w.header().set("Content-Length", "1000000");
        w.writeHeader(200);
        w.write(std::string(100000, 'b'));
        if (mode == "abort") w.abort();  // "short" just returns
    }

    static void status(int code, ResponseWriter& w) {
        w.header().set("X-Status", std::to_string(code));
        w.header().set("Content-Type", "text/plain");
        w.writeHeader(code);
        if (code != 204) w.write("status " + std::to_string(code));
    }

    void barrier(std::uint64_t n, ResponseWriter& w) {
        bool together;
        {
            std::unique_lock lock(barrierMutex_);
            ++arrived_;
            barrierChanged_.notify_all();
            together = barrierChanged_.wait_for(lock, 20s, [&] { return arrived_ >= n; });
        }
        w.header().set("Content-Type", "text/plain");
        w.write(together ? "together" : "alone");
    }

    void waitForFile(const std::string& name, ResponseWriter& w) {
        auto path = std::filesystem::path(options_.work) / name;
        for (int i = 0; i < 2400 && !name.empty() && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(50ms);
        w.header().set("Content-Type", "text/plain");
        w.write("go");
    }

    const Options& options_;
    Report& report_;
    std::string backendURL_;
    std::mutex barrierMutex_;
    std::condition_variable barrierChanged_;
    std::uint64_t arrived_ = 0;
};

// The backend behind the relay: echoes what it received.
bool backendRoute(const RawRequest& req, BackendConnection& conn) {
    if (req.target.starts_with("/api/echo")) {
        return conn.send(TestBackend::answer(201,
                                             {{"Content-Type", "application/octet-stream"},
                                              {"X-Echo-Method", req.method},
                                              {"X-Echo-Content-Type", req.header("Content-Type").value_or("")},
                                              {"X-Echo-Custom", req.header("X-Custom").value_or("")}},
                                             req.body));
    }
    return conn.send(TestBackend::answer(404, {{"Content-Type", "text/plain"}}, "no such route\n"));
}

// The web edition's console page tells its own server where it was loaded.
constexpr std::string_view kConsolePage =
    "<!doctype html><meta charset=utf-8><title>console</title>"
    "<script>fetch('/reached?href=' + encodeURIComponent(location.href));</script>";

std::string decode(std::string_view s) { return percentDecode(s, true).value_or("(malformed)"); }

MapTree loadPages(const std::string& folder) {
    std::map<std::string, std::string, std::less<>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files["frontend/dist/" + entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return MapTree(std::move(files));
}

bool parse(int argc, char** argv, Options& o) {
    std::map<std::string, std::string*> text = {
        {"--phase", &o.phase}, {"--nonce", &o.nonce}, {"--pages", &o.pages}, {"--work", &o.work}, {"--report", &o.report}};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (auto it = text.find(key); it != text.end()) *it->second = argv[i + 1];
        else if (key == "--delay-start-ms") o.delayStartMs = std::atoi(argv[i + 1]);
        else return false;
    }
    return argc % 2 == 1 && !o.pages.empty() && !o.work.empty() && !o.report.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --pages DIR --work DIR --report FILE [--phase first|second] [--nonce TEXT] "
                     "[--delay-start-ms N]\n",
                     argv[0]);
        return 2;
    }
    Report report(options.report);

    TestBackend backend(backendRoute);
    TestBackend webEdition([&report](const RawRequest& req, BackendConnection& conn) {
        if (req.method == "GET" && req.target == "/tenant")
            return conn.send(TestBackend::answer(200, {{"Content-Type", "text/html; charset=utf-8"}}, kConsolePage));
        if (req.target.starts_with("/reached?href=")) {
            std::string href = decode(req.target.substr(14));
            std::string want = "http://" + req.header("Host").value_or("?") + "/tenant";
            report.check("tenant-redirect", href == want, "the console page was loaded at " + href);
            return conn.send(TestBackend::answer(204, {}, ""));
        }
        return conn.send(TestBackend::answer(404, {{"Content-Type", "text/plain"}}, "no such page\n"));
    });

    MapTree pages = loadPages(options.pages);
    Settings settings{backend.url(), webEdition.url()};
    Relay relay({settings.backendURL});
    Handler app = assetHandler({
        .files = &pages,
        .settings = settings,
        .relay = [&relay](const Request& req, ResponseWriter& w) { relay.proxyAPI(req, w); },
        .openBrowser = [&report](const std::string& url) { report.line("browser asked for " + url); },
    });
    SmokeRoutes routes(options, report, settings.backendURL);
    std::once_flag startDelayed;

    int status = runWindow([&](const Request& req, ResponseWriter& w) {
        if (req.path.starts_with("/__smoke/")) return routes.serve(req, w);
        // Holds the first start page back, so that smoke.sh sees the window before any page.
        if (req.path == "/" && options.delayStartMs > 0)
            std::call_once(startDelayed, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(options.delayStartMs)); });
        app(req, w);
    });
    report.line("exit " + std::to_string(status));
    return status;
}
