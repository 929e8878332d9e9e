#include "scheme_bridge.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "body_stream.hpp"
#include "glib_ptr.hpp"
#include "log.hpp"

namespace velmora {

struct SchemeBridge::State {
    explicit State(const Handler& h) : handler(h) {}

    const Handler& handler;

    std::mutex mutex;  // guards everything below
    bool stopping = false;
    std::unordered_map<std::thread::id, std::thread> workers;
    std::vector<std::thread::id> finished;  // workers done, to be joined
    std::vector<std::weak_ptr<BodyPipe>> pipes;

    std::atomic<int> mainTasks{0};  // main-thread work posted and not yet destroyed
};

namespace {

using State = SchemeBridge::State;

// Runs `fn` on the main context, always later through an idle source: g_main_context_invoke
// would run it at once on a worker that happens to acquire the idle context (once the main
// loop has ended), and WebKit must only be called on the main thread. The closure is also
// destroyed there, so the WebKit references it holds are dropped on the main thread.
template <typename F>
void onMainThread(State& state, F fn) {
    struct Task {
        State* state;
        F fn;
    };
    ++state.mainTasks;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer task) -> gboolean {
            static_cast<Task*>(task)->fn();
            return G_SOURCE_REMOVE;
        },
        new Task{&state, std::move(fn)},
        [](gpointer task) {
            State* s = static_cast<Task*>(task)->state;
            delete static_cast<Task*>(task);
            --s->mainTasks;
        });
}

// One request of the page and what the worker needs to answer it. Created and destroyed on
// the main thread; the worker owns it in between.
struct Exchange {
    GObjectPtr<WebKitURISchemeRequest> request;
    GObjectPtr<GInputStream> body;  // WebKit's body stream, read on the worker
    std::string uri;
    Request req;
};

bool bodyAllowed(std::string_view method, int status) {
    return !iequals(method, "HEAD") && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string resolveLocation(const std::string& base, std::string_view location) {
    GError* raw = nullptr;
    GCharPtr resolved(g_uri_resolve_relative(base.c_str(), std::string(location).c_str(), G_URI_FLAGS_NONE, &raw));
    GErrorPtr error(raw);
    return resolved ? std::string(resolved.get()) : std::string();
}

void failRequest(WebKitURISchemeRequest* request, const char* message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Hands the answer to WebKit as the handler commits it, and feeds the body through a
// BodyPipe that WebKit drains at its own pace.
class SchemeWriter final : public ResponseWriter {
public:
    SchemeWriter(std::shared_ptr<State> state, const Exchange& exchange)
        : ResponseWriter(true), state_(std::move(state)), exchange_(exchange) {}

    // After the handler returned: the body is complete, or short of its declared length.
    void endBody() {
        if (pipe_) pipe_->end();
    }

protected:
    void commitHeader(int status, const Headers& headers) override {
        auto request = refGObject(exchange_.request.get());
        if (auto location = headers.get("Location"); location && status >= 300 && status < 400) {
            discard_ = true;
            onMainThread(*state_, [request = std::move(request), target = resolveLocation(exchange_.uri, *location)] {
                GErrorPtr error(g_error_new_literal(schemeRedirectQuark(), 0, target.c_str()));
                webkit_uri_scheme_request_finish_error(request.get(), error.get());
            });
            return;
        }

        std::optional<std::uint64_t> length;
        if (!bodyAllowed(exchange_.req.method, status)) {
            discard_ = true;
            length = 0;
        } else if (auto declared = headers.get("Content-Length")) {
            length = parseLength(*declared);
        }
        pipe_ = std::make_shared<BodyPipe>(discard_ ? std::nullopt : length);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) pipe_->close();
            std::erase_if(state_->pipes, [](const std::weak_ptr<BodyPipe>& p) { return p.expired(); });
            state_->pipes.push_back(pipe_);
        }
        onMainThread(*state_, [request = std::move(request), status, headers, pipe = pipe_, length] {
            auto stream = adoptGObject(bodyStreamNew(pipe));
            auto response = adoptGObject(
                webkit_uri_scheme_response_new(stream.get(), length ? static_cast<gint64>(*length) : -1));
            webkit_uri_scheme_response_set_status(response.get(), status, soup_status_get_phrase(status));
            SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : headers) soup_message_headers_append(fields, name.c_str(), value.c_str());
            webkit_uri_scheme_response_set_http_headers(response.get(), fields);  // takes `fields`
            // The type must also be an ordinary header: fetch() sees only those.
            if (auto type = headers.get("Content-Type"))
                webkit_uri_scheme_response_set_content_type(response.get(), std::string(*type).c_str());
            webkit_uri_scheme_request_finish_with_response(request.get(), response.get());
        });
    }

    bool writeBody(std::string_view bytes) override {
        if (!pipe_) return false;
        if (discard_) return !pipe_->closed();
        return pipe_->push(bytes);
    }

    void abortBody() override {
        if (pipe_) pipe_->fail();
    }

private:
    std::shared_ptr<State> state_;
    const Exchange& exchange_;
    std::shared_ptr<BodyPipe> pipe_;
    bool discard_ = false;  // a redirect, or an answer that has no body
};

void readBody(GInputStream* stream, std::string& out) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        GError* raw = nullptr;
        gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &raw);
        GErrorPtr error(raw);
        if (n <= 0) return;  // a failed read leaves the bytes read so far as the body
        out.append(buffer.data(), static_cast<size_t>(n));
    }
}

void serve(const std::shared_ptr<State>& state, Exchange& exchange) {
    if (exchange.body) readBody(exchange.body.get(), exchange.req.body);
    SchemeWriter writer(state, exchange);
    try {
        state->handler(exchange.req, writer);
    } catch (const std::exception& e) {
        logLine(std::string("[window] handler failed: ") + e.what());
        writer.abort();
    } catch (...) {
        logLine("[window] handler failed");
        writer.abort();
    }
    writer.finish();
    writer.endBody();
}

void startWorker(const std::shared_ptr<State>& state, std::unique_ptr<Exchange> exchange) {
    std::lock_guard lock(state->mutex);
    for (auto id : state->finished) {
        if (auto it = state->workers.find(id); it != state->workers.end()) {
            it->second.join();
            state->workers.erase(it);
        }
    }
    state->finished.clear();
    // The new thread waits for the lock before reporting itself finished, so it is always
    // in `workers` by then.
    std::thread worker([state, exchange = std::move(exchange)]() mutable {
        serve(state, *exchange);
        onMainThread(*state, [exchange = std::move(exchange)] {});
        std::lock_guard done(state->mutex);
        state->finished.push_back(std::this_thread::get_id());
    });
    state->workers.emplace(worker.get_id(), std::move(worker));
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& state = *static_cast<std::shared_ptr<State>*>(data);
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return failRequest(request, "the window is closing");
    }
    auto exchange = std::make_unique<Exchange>();
    exchange->request = refGObject(request);
    exchange->uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    exchange->req.method = method ? method : "GET";
    splitSchemeUri(exchange->uri, exchange->req.path, exchange->req.rawQuery);
    if (SoupMessageHeaders* fields = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, fields);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) exchange->req.headers.add(name, value);
    }
    exchange->body = adoptGObject(webkit_uri_scheme_request_get_http_body(request));
    startWorker(state, std::move(exchange));
}

}  // namespace

SchemeBridge::SchemeBridge(const Handler& handler) : state_(std::make_shared<State>(handler)) {}

SchemeBridge::~SchemeBridge() { shutdown(); }

void SchemeBridge::registerScheme(WebKitWebContext* context, const char* scheme) {
    webkit_web_context_register_uri_scheme(context, scheme, onSchemeRequest, new std::shared_ptr<State>(state_),
                                           [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
}

void SchemeBridge::shutdown() {
    std::unordered_map<std::thread::id, std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& weak : state_->pipes)
            if (auto pipe = weak.lock()) pipe->close();
        state_->pipes.clear();
        workers.swap(state_->workers);
        state_->finished.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    while (state_->mainTasks > 0) g_main_context_iteration(nullptr, TRUE);
}

GQuark schemeRedirectQuark() { return g_quark_from_static_string("velmora-scheme-redirect"); }

void splitSchemeUri(std::string_view uri, std::string& path, std::string& rawQuery) {
    uri = uri.substr(0, uri.find('#'));
    size_t start = 0;
    if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
        start = uri.find('/', scheme + 3);
        if (start == std::string_view::npos) start = uri.find('?', scheme + 3);
        if (start == std::string_view::npos) start = uri.size();
    }
    std::string_view rest = uri.substr(start);
    size_t question = rest.find('?');
    std::string_view rawPath = rest.substr(0, question);
    rawQuery = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
    if (rawPath.empty()) rawPath = "/";
    auto decoded = percentDecode(rawPath);
    path = decoded ? std::move(*decoded) : std::string(rawPath);
}

}  // namespace velmora
