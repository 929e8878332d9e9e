#include "relay.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "curl_handle.hpp"
#include "curl_memory.hpp"
#include "log.hpp"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdle = 20;
constexpr size_t kMaxIdlePerOrigin = 2;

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

// An absolute URL parsed by curl's URL parser, with its "scheme://host:port", the key of
// connection reuse and of the credentials rule on redirects; the parser's error text when the
// URL does not parse.
struct ParsedUrl {
    UrlHandle handle;
    std::string origin;
    std::string error;
};

// `knownOrigin`, when given, is the URL's origin already known to the caller.
ParsedUrl parseUrl(const std::string& url, const std::string* knownOrigin = nullptr) {
    UrlHandle u(curl_url());
    if (!u) return {{}, {}, "out of memory"};
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return {{}, {}, curl_url_strerror(rc)};
    if (knownOrigin) return {std::move(u), *knownOrigin, {}};
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
    CurlString s(scheme);
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    CurlString h(host);
    if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    CurlString p(port);
    if (rc != CURLUE_OK) return {{}, {}, curl_url_strerror(rc)};
    return {std::move(u), lowered(scheme) + "://" + lowered(host) + ":" + port, {}};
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
    Hop(ResponseWriter& writer, const std::string& url, const std::function<bool()>& isCongested)
        : w(writer), target(url), congested(isCongested) {}

    ResponseWriter& w;
    const std::string& target;  // for the log line: the URL the page's request went to
    const std::function<bool()>& congested;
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
        // A reader that is behind holds the backend's bytes in curl, not in memory of ours.
        if (hop.congested && hop.congested()) return CURL_WRITEFUNC_PAUSE;
        if (!hop.w.write(std::string_view(data, len))) {
            hop.readerGone = true;
            return len == 0 ? 1 : 0;  // anything but len stops the transfer
        }
        return len;
    }
};

// A pooled backend connection: an easy handle on a multi handle of its own, whose cache holds
// the handle's one connection. The multi is what lets an event loop drive the transfer.
struct Conn {
    EasyHandle easy;
    MultiHandle multi;  // declared last: cleaned up (closing the connection) before the easy handle
};

}  // namespace

// httpClient. Connections are kept per handle pair and the pairs pooled: libcurl does not
// support one connection cache shared by concurrent threads (CURL_LOCK_DATA_CONNECT), so each
// exchange borrows a pair, and with it that pair's idle connection. DNS results and TLS
// sessions are shared, under locks.
struct Relay::Client {
    struct Idle {
        Conn conn;
        std::string origin;
        Clock::time_point since;
    };

    // Declared before `share`: curl_share_cleanup still takes the share's lock.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;
    std::mutex poolMutex;
    std::deque<Idle> idle;  // oldest first; declared after `share` so the handles go before it
    std::string backendOrigin;  // of backendURL; empty when it does not parse
    std::chrono::milliseconds grace, life;

    // The reaper closes idle connections whose time is up, away from the exchanges' threads.
    std::condition_variable reaperWake;
    Clock::time_point reaperDue = Clock::time_point::max();  // when it looks next (under poolMutex)
    bool crowded = false;  // the pool may have held more than the limits since the reaper looked
    bool stopping = false;
    std::thread reaper;  // declared last: joined before anything else goes

    Client(std::chrono::milliseconds idleGrace, std::chrono::milliseconds idleLife)
        : grace(idleGrace), life(idleLife) {
        initCurl();
        share.reset(curl_share_init());
        if (share) {
            curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
            curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Client::lock);
            curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Client::unlock);
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        reaper = std::thread([this] { reap(); });
    }

    ~Client() {
        {
            std::lock_guard g(poolMutex);
            stopping = true;
        }
        reaperWake.notify_one();
        reaper.join();
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    // Moves pairs idle for their whole life into `out`, to be closed outside the lock.
    void pruneLocked(std::vector<Conn>& out) {
        auto now = Clock::now();
        while (!idle.empty() && now - idle.front().since >= life) {
            out.push_back(std::move(idle.front().conn));
            idle.pop_front();
        }
    }

    // Which idle pairs lie beyond the limits: all but the newest kMaxIdle, and of each origin
    // all but its newest kMaxIdlePerOrigin (few origins).
    std::vector<bool> beyondLimitsLocked() const {
        std::vector<bool> beyond(idle.size());
        std::vector<std::pair<std::string_view, size_t>> seen;
        for (size_t i = idle.size(), newer = 0; i-- > 0; ++newer) {
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == idle[i].origin; });
            if (it == seen.end()) it = seen.insert(seen.end(), {idle[i].origin, 0});
            size_t ofOrigin = ++it->second;
            beyond[i] = newer >= kMaxIdle || ofOrigin > kMaxIdlePerOrigin;
        }
        return beyond;
    }

    // Moves idle pairs beyond the limits into `out`. Pairs given back within the grace stay
    // beyond them: under load the requests that follow take them over instead of opening new
    // connections; once the load has gone, the pool shrinks back to the limits.
    void trimLocked(std::vector<Conn>& out) {
        auto recent = Clock::now() - grace;
        // The usual cases, nothing to count: few idle, or none older than the grace.
        if (idle.size() <= kMaxIdlePerOrigin || idle.front().since > recent) return;
        std::vector<bool> drop = beyondLimitsLocked();
        bool dropping = false;
        for (size_t i = 0; i < idle.size(); ++i) {
            drop[i] = drop[i] && idle[i].since <= recent;
            dropping = dropping || drop[i];
        }
        if (!dropping) return;
        size_t kept = 0;
        for (size_t i = 0; i < idle.size(); ++i) {
            if (drop[i])
                out.push_back(std::move(idle[i].conn));
            else if (kept++ != i)
                idle[kept - 1] = std::move(idle[i]);
        }
        idle.resize(kept);
    }

    void reap() {
        std::unique_lock lock(poolMutex);
        while (!stopping) {
            std::vector<Conn> closing;
            pruneLocked(closing);
            trimLocked(closing);
            if (!closing.empty()) {
                lock.unlock();
                closing.clear();
                lock.lock();
                continue;
            }
            // Next: the oldest pair's end of life, and while the pool is crowded a grace from
            // now, so pairs beyond the limits go between one and two graces after their return.
            reaperDue = idle.empty() ? Clock::time_point::max() : idle.front().since + life;
            if (crowded) reaperDue = std::min(reaperDue, Clock::now() + grace);
            crowded = idle.size() > kMaxIdlePerOrigin;
            if (reaperDue == Clock::time_point::max())
                reaperWake.wait(lock);
            else
                reaperWake.wait_until(lock, reaperDue);
        }
    }

    // Called after a pair was given back: wakes the reaper when it has to look sooner than it
    // would, at the pair's end of life or, with pairs perhaps beyond the limits, within a grace.
    // Under load it already looks every grace, so it is not woken for every answer.
    void wakeReaperLocked(Clock::time_point now) {
        auto due = idle.front().since + life;
        if (idle.size() > kMaxIdlePerOrigin) {
            crowded = true;
            due = std::min(due, now + grace);
        }
        if (due >= reaperDue) return;
        reaperDue = due;
        reaperWake.notify_one();
    }

    // The newest idle pair to `origin`, or idle.rend().
    std::deque<Idle>::reverse_iterator newestIdleLocked(std::string_view origin) {
        return std::find_if(idle.rbegin(), idle.rend(), [&](const Idle& i) { return i.origin == origin; });
    }

    // A pair holding an idle connection to `origin` when there is one, else a fresh one. The
    // newest is taken, so under a falling load the older ones outlive the grace and go.
    std::optional<Conn> acquire(std::string_view origin) {
        {
            std::lock_guard g(poolMutex);
            if (auto it = newestIdleLocked(origin); it != idle.rend()) {
                Conn found = std::move(it->conn);
                idle.erase(std::next(it).base());
                return found;
            }
        }
        Conn fresh{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
        if (!fresh.easy || !fresh.multi) return std::nullopt;
        curl_multi_setopt(fresh.multi.get(), CURLMOPT_MAXCONNECTS, 1L);
        return fresh;
    }

    // Keeps the pair's connection for reuse; the reaper closes it when its time is up.
    void release(Conn conn, std::string origin) {
        std::lock_guard g(poolMutex);
        auto now = Clock::now();
        idle.push_back({std::move(conn), std::move(origin), now});
        wakeReaperLocked(now);
    }
};

// One exchange: the page's request as header lines, and the hop in progress.
struct Relay::Exchange::State {
    State(const Relay& r, const Request& request, ResponseWriter& writer) : relay(r), req(request), w(writer) {}

    struct Line {
        std::string text;
        bool credential;
    };

    const Relay& relay;
    const Request& req;
    ResponseWriter& w;
    Clock::time_point deadline;
    std::string target;        // the URL the page's request goes to
    std::string targetOrigin;  // credentials go only there
    std::vector<Line> lines;
    std::optional<Conn> conn;
    UrlHandle url;                    // of the hop in progress, parsed: curl takes it as it is
    std::string origin, method;       // of the hop in progress
    bool withBody = true;
    int redirects = 0;
    HeaderList headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::optional<Hop> hop;
    std::function<bool()> congested;
    bool added = false;
    bool finished = false;

    void buildFailed(std::string_view error) {
        logLine("[proxy] create request failed: " + std::string(error));
        answerFailure(w, kBuildFailedBody);
        finished = true;
    }

    void unreachable(std::string_view error) {
        logLine("[proxy] backend unreachable " + target + ": " + std::string(error));
        answerFailure(w, kUnreachableBody);
        finished = true;
    }

    void begin() {
        deadline = Clock::now() + relay.options_.timeout;
        target = relay.options_.backendURL + escapePath(req.path);
        if (!req.rawQuery.empty()) {
            target.push_back('?');
            target.append(req.rawQuery);
        }
        logLine("[proxy] " + req.method + " " + target + " body=" + std::to_string(req.body.size()));

        // backendURL followed by a path has backendURL's origin.
        const std::string& known = relay.client_->backendOrigin;
        ParsedUrl parsed = parseUrl(target, !known.empty() && req.path.starts_with('/') ? &known : nullptr);
        if (!parsed.handle) return buildFailed(parsed.error);
        if (!isToken(req.method)) return buildFailed("invalid method");
        targetOrigin = std::move(parsed.origin);

        // The page's headers as curl header lines. Content-Length is left to curl, which states
        // the exact length of the body it sends. Credentials are kept apart: they go only to the
        // origin the page addressed.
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

        conn = relay.client_->acquire(targetOrigin);
        if (!conn) return buildFailed("out of memory");
        url = std::move(parsed.handle);
        origin = targetOrigin;
        method = req.method;
        startHop();
    }

    void startHop() {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0)
            return unreachable("Operation timed out after " + std::to_string(relay.options_.timeout.count()) +
                               " milliseconds");

        headers = HeaderList();
        bool sendCredentials = origin == targetOrigin;
        for (const auto& line : lines)
            if ((sendCredentials || !line.credential) && !headers.append(line.text.c_str()))
                return buildFailed("out of memory");

        CURL* h = conn->easy.get();
        curl_easy_reset(h);
        errbuf[0] = 0;
        hop.emplace(w, target, congested);
        curl_easy_setopt(h, CURLOPT_SHARE, relay.client_->share.get());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        auto maxAge = std::chrono::ceil<std::chrono::seconds>(relay.options_.idleLife);
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(maxAge.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        // Reads of 64 kB: a large answer passes in a few, each still warm in the cache when it
        // is sent on (256 kB reads were slower at 300 kB answers).
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
        // The body passes as the backend encoded it, with its Content-Encoding.
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CURLU, url.get());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::headerCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &*hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::bodyCallback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &*hop);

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
        if (curl_multi_add_handle(conn->multi.get(), h) != CURLM_OK) return unreachable("out of memory");
        added = true;
    }

    // The hop ended with `rc`: the answer is complete, or the next hop starts.
    void hopDone(CURLcode rc) {
        CURL* h = conn->easy.get();
        curl_multi_remove_handle(conn->multi.get(), h);
        added = false;
        if (rc != CURLE_OK) {
            if (!hop->committed)
                unreachable(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc));
            else if (!hop->readerGone)
                w.abort();  // the status is out: the page must see the body end short
            finished = true;
            return;
        }
        if (!hop->redirect) {
            if (!hop->committed) hop->commit();
            finished = true;
            return;
        }
        if (redirects == kMaxRedirects)
            return unreachable("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        ++redirects;
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        ParsedUrl parsed = next ? parseUrl(next) : ParsedUrl{{}, {}, "failed to parse Location header"};
        if (!parsed.handle) return unreachable(parsed.error);
        url = std::move(parsed.handle);
        origin = std::move(parsed.origin);
        // As browsers do: 301/302/303 continue without the body, other methods than HEAD as a
        // GET; 307/308 keep method and body.
        if (hop->status <= 303) {
            withBody = false;
            if (method != "GET" && method != "HEAD") method = "GET";
        }
        startHop();
    }
};

bool Relay::hasIdleConnection() const {
    std::lock_guard g(client_->poolMutex);
    return client_->newestIdleLocked(client_->backendOrigin) != client_->idle.rend();
}

Relay::Exchange::Exchange(const Relay& relay, const Request& req, ResponseWriter& w)
    : s_(std::make_unique<State>(relay, req, w)) {
    s_->begin();
}

Relay::Exchange::~Exchange() {
    if (!s_->conn) return;
    CURL* h = s_->conn->easy.get();
    CURLM* m = s_->conn->multi.get();
    // A transfer cut off mid-way leaves with its connection, which curl then closes.
    if (s_->added) curl_multi_remove_handle(m, h);
    // Drops the options that point into this exchange; the pair keeps its connection. Without
    // NOSIGNAL, cleaning the pair up later would set and restore SIGPIPE's handler.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, nullptr);
    s_->relay.client_->release(std::move(*s_->conn), std::move(s_->origin));
}

void Relay::Exchange::holdWhile(std::function<bool()> congested) { s_->congested = std::move(congested); }

void Relay::Exchange::resume() {
    if (s_->added) curl_easy_pause(s_->conn->easy.get(), CURLPAUSE_CONT);
}

CURLM* Relay::Exchange::multi() const { return s_->finished ? nullptr : s_->conn->multi.get(); }

bool Relay::Exchange::done() const { return s_->finished; }

bool Relay::Exchange::advance() {
    int left = 0;
    while (!s_->finished && s_->added) {
        CURLMsg* msg = curl_multi_info_read(s_->conn->multi.get(), &left);
        if (!msg) break;
        if (msg->msg == CURLMSG_DONE) s_->hopDone(msg->data.result);
    }
    return !s_->finished;
}

Relay::Relay(RelayOptions options)
    : options_(std::move(options)), client_(std::make_unique<Client>(options_.idleGrace, options_.idleLife)) {
    client_->backendOrigin = parseUrl(options_.backendURL).origin;
}

Relay::~Relay() = default;

void Relay::proxyAPI(const Request& req, ResponseWriter& w) const {
    Exchange exchange(*this, req, w);
    while (!exchange.done()) {
        CURLM* m = exchange.multi();
        int running = 0;
        curl_multi_perform(m, &running);
        if (!exchange.advance()) break;
        if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace velmora
