#include "relay.hpp"

#include <curl/curl.h>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curl_handle.hpp"
#include "log.hpp"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdle = 20;
constexpr size_t kMaxIdlePerOrigin = 2;
constexpr auto kIdleLife = std::chrono::seconds(90);

constexpr std::string_view kBuildFailedBody = "{\"code\":502,\"message\":\"代理请求失败\"}\n";
constexpr std::string_view kUnreachableBody = "{\"code\":502,\"message\":\"后端服务不可用\"}\n";

bool isRequestHop(std::string_view name) {
    return iequals(name, "Host") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding");
}

bool isAnswerHop(std::string_view name) { return iequals(name, "Connection") || iequals(name, "Transfer-Encoding"); }

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!isAlnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "scheme://host:port" of an absolute URL, the key of connection reuse and of the credentials
// rule on redirects; the error text of curl's URL parser when the URL does not parse.
struct ParsedOrigin {
    std::string origin;
    std::string error;
};

ParsedOrigin originOf(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u) return {{}, "out of memory"};
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return {{}, curl_url_strerror(rc)};
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    CurlString s(scheme);
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    CurlString h(host);
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    CurlString p(port);
    if (rc != CURLUE_OK) return {{}, curl_url_strerror(rc)};
    return {lowered(scheme) + "://" + lowered(host) + ":" + port, {}};
}

void answerFailure(ResponseWriter& w, std::string_view body) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(502);
    w.write(body);
}

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// One hop of the exchange: collects the backend's answer head from curl's header callback and
// streams its body into the writer. A redirect that will be followed never reaches the writer.
struct Hop {
    Hop(ResponseWriter& writer, const std::string& url) : w(writer), target(url) {}

    ResponseWriter& w;
    const std::string& target;  // for the log line: the URL the page's request went to
    int status = 0;
    std::vector<Headers::Field> fields;
    bool headDone = false;
    bool redirect = false;
    bool committed = false;
    bool readerGone = false;

    void commit() {
        committed = true;
        logLine("[proxy] " + target + " → " + std::to_string(status));
        for (size_t i = 0; i < fields.size(); ++i) {
            auto& [name, value] = fields[i];
            if (isAnswerHop(name)) continue;
            bool repeat = false;
            for (size_t j = 0; j < i && !repeat; ++j) repeat = iequals(fields[j].first, name);
            // The first value of a name replaces whatever the writer held; repeats follow it.
            if (repeat)
                w.header().add(name, value);
            else
                w.header().set(name, value);
        }
        w.writeHeader(status);
    }

    void onHeaderLine(std::string_view line) {
        if (headDone) return;  // trailers of a chunked body
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line starts a new answer head (after an interim 1xx answer).
            status = 0;
            fields.clear();
            size_t sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view code = line.substr(sp + 1, 3);
                int v = 0;
                bool digits = code.size() == 3;
                for (char c : code) {
                    digits = digits && c >= '0' && c <= '9';
                    v = v * 10 + (c - '0');
                }
                if (digits) status = v;
            }
            return;
        }
        std::string_view t = trimmed(line);
        if (t.empty() && (line.empty() || line[0] == '\r' || line[0] == '\n')) {
            if (status >= 100 && status < 200) return;  // interim answer: the final one follows
            headDone = true;
            bool hasLocation = false;
            for (const auto& f : fields) hasLocation = hasLocation || iequals(f.first, "Location");
            if (isFollowedRedirect(status) && hasLocation)
                redirect = true;
            else
                commit();
            return;
        }
        if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding continues the last value
            if (!fields.empty()) {
                auto& v = fields.back().second;
                if (!v.empty() && !t.empty()) v.push_back(' ');
                v.append(t);
            }
            return;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return;
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }

    static size_t headerCallback(char* data, size_t size, size_t n, void* self) {
        static_cast<Hop*>(self)->onHeaderLine(std::string_view(data, size * n));
        return size * n;
    }

    static size_t bodyCallback(char* data, size_t size, size_t n, void* self) {
        auto& hop = *static_cast<Hop*>(self);
        size_t len = size * n;
        if (hop.redirect) return len;  // the body of a redirect being followed is dropped
        if (!hop.committed) {
            hop.headDone = true;
            hop.commit();
        }
        if (!hop.w.write(std::string_view(data, len))) {
            hop.readerGone = true;
            return len == 0 ? 1 : 0;  // anything but len stops the transfer
        }
        return len;
    }
};

}  // namespace

// httpClient. Connections are kept per easy handle and the handles pooled: libcurl does not
// support one connection cache shared by concurrent threads (CURL_LOCK_DATA_CONNECT), so each
// request thread borrows a handle, and with it that handle's idle connection. DNS results and
// TLS sessions are shared, under locks.
struct Relay::Client {
    struct Idle {
        EasyHandle easy;
        std::string origin;
        Clock::time_point since;
    };

    // Declared before `share`: curl_share_cleanup still takes the share's lock.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;
    std::mutex poolMutex;
    std::deque<Idle> idle;  // oldest first; declared last so the handles go before the share

    Client() {
        static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
        (void)globalInit;
        share.reset(curl_share_init());
        if (!share) return;
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    // Moves handles idle for too long into `out`, to be closed outside the lock.
    void pruneLocked(std::vector<EasyHandle>& out) {
        auto now = Clock::now();
        while (!idle.empty() && now - idle.front().since >= kIdleLife) {
            out.push_back(std::move(idle.front().easy));
            idle.pop_front();
        }
    }

    // A handle holding an idle connection to `origin` when there is one, else a fresh one.
    EasyHandle acquire(std::string_view origin) {
        std::vector<EasyHandle> expired;
        EasyHandle found;
        {
            std::lock_guard g(poolMutex);
            pruneLocked(expired);
            for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
                if (it->origin == origin) {
                    found = std::move(it->easy);
                    idle.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (!found) found.reset(curl_easy_init());
        return found;
    }

    void release(EasyHandle easy, std::string origin) {
        std::vector<EasyHandle> closing;
        {
            std::lock_guard g(poolMutex);
            pruneLocked(closing);
            size_t sameOrigin = 0;
            for (const auto& i : idle) sameOrigin += i.origin == origin;
            if (sameOrigin >= kMaxIdlePerOrigin) {
                closing.push_back(std::move(easy));
            } else {
                if (idle.size() >= kMaxIdle) {
                    closing.push_back(std::move(idle.front().easy));
                    idle.pop_front();
                }
                idle.push_back({std::move(easy), std::move(origin), Clock::now()});
            }
        }
    }
};

Relay::Relay(RelayOptions options) : options_(std::move(options)), client_(std::make_unique<Client>()) {}

Relay::~Relay() = default;

void Relay::proxyAPI(const Request& req, ResponseWriter& w) const {
    const auto deadline = Clock::now() + options_.timeout;

    std::string target = options_.backendURL + escapePath(req.path);
    if (!req.rawQuery.empty()) {
        target.push_back('?');
        target.append(req.rawQuery);
    }
    logLine("[proxy] " + req.method + " " + target + " body=" + std::to_string(req.body.size()));

    auto buildFailed = [&](std::string_view error) {
        logLine("[proxy] create request failed: " + std::string(error));
        answerFailure(w, kBuildFailedBody);
    };

    ParsedOrigin targetOrigin = originOf(target);
    if (targetOrigin.origin.empty()) return buildFailed(targetOrigin.error);
    if (!isToken(req.method)) return buildFailed("invalid method");

    // The page's headers as curl header lines. Content-Length is left to curl, which states the
    // exact length of the body it sends. Credentials are kept apart: they go only to the
    // origin the page addressed.
    struct Line {
        std::string text;
        bool credential;
    };
    std::vector<Line> lines;
    bool hasAccept = false, hasContentType = false, hasExpect = false;
    for (const auto& [name, value] : req.headers) {
        if (isRequestHop(name) || iequals(name, "Content-Length")) continue;
        if (!isToken(name)) return buildFailed("invalid header field name");
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return buildFailed("invalid header field value for " + name);
        hasAccept = hasAccept || iequals(name, "Accept");
        hasContentType = hasContentType || iequals(name, "Content-Type");
        hasExpect = hasExpect || iequals(name, "Expect");
        // "Name;" is curl's way to send a header with an empty value.
        lines.push_back({value.empty() ? name + ";" : name + ": " + value,
                         iequals(name, "Authorization") || iequals(name, "Cookie")});
    }
    // Headers curl would add on its own, so nothing reaches the backend that the page did not send.
    if (!hasAccept) lines.push_back({"Accept:", false});
    if (!hasContentType) lines.push_back({"Content-Type:", false});
    if (!hasExpect) lines.push_back({"Expect:", false});

    EasyHandle easy = client_->acquire(targetOrigin.origin);
    if (!easy) return buildFailed("out of memory");

    auto unreachable = [&](std::string_view error) {
        logLine("[proxy] backend unreachable " + target + ": " + std::string(error));
        answerFailure(w, kUnreachableBody);
    };

    std::string url = target;
    std::string origin = targetOrigin.origin;
    std::string method = req.method;
    bool withBody = true;
    for (int redirects = 0;; ++redirects) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) {
            unreachable("Operation timed out after " + std::to_string(options_.timeout.count()) + " milliseconds");
            break;
        }

        HeaderList headers;
        bool sendCredentials = origin == targetOrigin.origin;
        bool listOk = true;
        for (const auto& line : lines)
            if (sendCredentials || !line.credential) listOk = listOk && headers.append(line.text.c_str());
        if (!listOk) {
            buildFailed("out of memory");
            break;
        }

        CURL* h = easy.get();
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Hop hop{w, target};
        curl_easy_setopt(h, CURLOPT_SHARE, client_->share.get());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLife.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        // The body passes as the backend encoded it, with its Content-Encoding.
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::headerCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::bodyCallback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

        bool lengthMandatory = method == "POST" || method == "PUT" || method == "PATCH";
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (withBody && (!req.body.empty() || lengthMandatory)) {
            // Sent from memory with its exact length: never chunked.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            if (!hop.committed)
                unreachable(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc));
            else if (!hop.readerGone)
                w.abort();  // the status is out: the page must see the body end short
            break;
        }
        if (!hop.redirect) {
            if (!hop.committed) hop.commit();
            break;
        }
        if (redirects == kMaxRedirects) {
            unreachable("stopped after " + std::to_string(kMaxRedirects) + " redirects");
            break;
        }
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        ParsedOrigin nextOrigin = next ? originOf(next) : ParsedOrigin{{}, "failed to parse Location header"};
        if (nextOrigin.origin.empty()) {
            unreachable(nextOrigin.error);
            break;
        }
        url = next;
        origin = std::move(nextOrigin.origin);
        // As browsers do: 301/302/303 continue without the body, other methods than HEAD as a
        // GET; 307/308 keep method and body.
        if (hop.status <= 303) {
            withBody = false;
            if (method != "GET" && method != "HEAD") method = "GET";
        }
    }
    // Drops the options that point into this call (error buffer, header list, callbacks' data);
    // the handle keeps its connection.
    curl_easy_reset(easy.get());
    client_->release(std::move(easy), std::move(origin));
}

}  // namespace velmora
