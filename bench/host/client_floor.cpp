// What a relay's backend side costs before any relaying: sequential GETs over one kept-alive
// connection, made by libcurl with the relay's options and by a plain socket client, against the
// same backend. The difference is libcurl's own share of every exchange the relay makes.
//
//   client_floor http://127.0.0.1:PORT/path SECONDS
//   → "plain P50 P99 CPU curl P50 P99 CPU" (microseconds; CPU is user + system per exchange)
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Times in microseconds: the median and 99th percentile of one exchange, and CPU time per
// exchange.
struct Figures {
    double p50 = 0, p99 = 0, cpu = 0;
};

// User plus system time of the whole process, in seconds, so it covers libcurl's work too.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Runs `exchange` back to back for `seconds`; false from it ends the run as failed.
bool measure(double seconds, const std::function<bool()>& exchange, Figures& out) {
    std::vector<double> took;
    double cpu0 = cpuSeconds();
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!exchange()) return false;
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (took.empty()) return false;
    // CPU per exchange in microseconds: 0.5 s spent over 10 000 exchanges gives 50.
    out.cpu = (cpuSeconds() - cpu0) * 1e6 / static_cast<double>(took.size());
    std::sort(took.begin(), took.end());
    // Indices are size/2 and size × 99/100, so 1000 samples use entries 500 and 990.
    out.p50 = took[took.size() / 2];
    out.p99 = took[took.size() * 99 / 100];
    return true;
}

// A plain HTTP/1.1 client: one send, reads until the head and Content-Length bytes are in.
struct PlainClient {
    int fd = -1;
    std::string request;
    // A 64 KiB buffer reused by every exchange; it also bounds the size of the response head.
    std::string buf = std::string(64 * 1024, '\0');

    bool open(const std::string& host, int port, const std::string& path) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        int one = 1;
        // Sends each small request at once rather than letting Nagle's algorithm hold it back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Built once and resent unchanged on every exchange over the kept-alive connection.
        request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
        return true;
    }

    bool exchange() {
        // The whole request has to go out in one send. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of SIGPIPE.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
        size_t have = 0, headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            if (have == buf.size()) return false;  // a head this large is not the backend's
            ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
            headEnd = std::string_view(buf.data(), have).find("\r\n\r\n");
        }
        std::string_view head(buf.data(), headEnd);
        size_t at = head.find("Content-Length:");
        if (at == std::string_view::npos) return false;
        // The offset 15 skips "Content-Length:", and strtoull skips the space after it.
        size_t length = std::strtoull(buf.data() + at + 15, nullptr, 10);
        // Body bytes that came in with the head: everything after the four-byte blank line.
        size_t got = have - headEnd - 4;
        while (got < length) {
            // The rest of the body overwrites the buffer from its start, since only the byte count
            // matters.
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        // Returns true only when exactly length body bytes were read.
        return got == length;
    }
};

// Takes every byte libcurl passes and drops it; returning less than size × n would make libcurl
// abort the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: client_floor http://127.0.0.1:PORT/path SECONDS\n");
        return 2;
    }
    std::string url = argv[1];
    double seconds = std::atof(argv[2]);
    // Requires a colon after the scheme, since the port is needed.
    if (url.rfind("http://", 0) != 0 || url.find(':', 7) == std::string::npos) {
        std::fprintf(stderr, "client_floor: expected http://HOST:PORT/path, got %s\n", url.c_str());
        return 2;
    }
    std::string rest = url.substr(7);
    std::string hostPort = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(hostPort.size());
    std::string host = hostPort.substr(0, hostPort.find(':'));
    int port = std::atoi(hostPort.substr(std::min(host.size() + 1, hostPort.size())).c_str());

    PlainClient plain;
    Figures p, c;
    // The plain client runs first. The host must be a numeric IPv4 address, since inet_pton parses
    // it.
    if (!plain.open(host, port, path) || !measure(seconds, [&] { return plain.exchange(); }, p)) {
        std::fprintf(stderr, "client_floor: the plain client failed against %s\n", url.c_str());
        return 1;
    }

    // The relay's options for its backend requests.
    curl_global_init(CURL_GLOBAL_ALL);
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    // A header given with nothing after the colon removes that header from libcurl's defaults. An
    // empty Expect also stops a 100-continue wait.
    for (const char* line : {"Accept:", "Content-Type:", "Expect:"}) headers = curl_slist_append(headers, line);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string keeps libcurl from using any proxy, including one set in the
    // environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    // HTTP/2 is used only over TLS, so this plain http URL is spoken as HTTP/1.1, like the plain
    // client.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    // One handle serves every perform, so libcurl reuses its connection. Unlike the plain client,
    // an exchange here also fails on any status other than 200.
    auto viaCurl = [&] {
        long status = 0;
        return curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    };
    if (!measure(seconds, viaCurl, c)) {
        std::fprintf(stderr, "client_floor: libcurl failed against %s\n", url.c_str());
        return 1;
    }
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    std::printf("plain %.1f %.1f %.1f curl %.1f %.1f %.1f\n", p.p50, p.p99, p.cpu, c.p50, c.p99, c.cpu);
    return 0;
}
