// Request and response types shared by the asset handler, the relay and every shell adapter.
// A shell turns its native request into a `Request`, hands it with a `ResponseWriter` of its
// own to the handler, and streams what the writer receives back to the page.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

bool iequals(std::string_view a, std::string_view b);

// Ordered header list; names compare case-insensitively, repeated names keep their order.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every value held under `name` by one value.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

struct Request {
    std::string method = "GET";
    std::string path = "/";     // decoded from the URL
    std::string rawQuery;       // as received, without "?"
    Headers headers;
    std::string body;
};

// Where a handler writes its answer. Headers are collected until `writeHeader` (or the first
// `write`, which implies status 200) commits them; the body then streams in pieces.
class ResponseWriter {
public:
    // With `sniff`, an answer that names no Content-Type gets one judged from its first bytes
    // (what a browser-facing adapter needs); without, the writer passes on what it was given.
    explicit ResponseWriter(bool sniff = false) : sniff_(sniff) {}
    virtual ~ResponseWriter() = default;

    Headers& header() { return headers_; }
    const Headers& header() const { return headers_; }
    bool headerWritten() const { return status_ != 0; }
    int status() const { return status_; }

    void writeHeader(int status);
    // Returns false once the reader has gone away; the handler should stop writing.
    bool write(std::string_view bytes);
    // The body ended short (the source failed mid-way): the adapter must make the page see a
    // failed load, not a complete answer.
    void abort();
    bool aborted() const { return aborted_; }
    // Called by the adapter once the handler has returned: commits a header still pending.
    void finish();

protected:
    virtual void commitHeader(int status, const Headers& headers) = 0;
    virtual bool writeBody(std::string_view bytes) = 0;
    virtual void abortBody() = 0;

private:
    void commit(std::string_view firstBytes);

    Headers headers_;
    int status_ = 0;
    bool committed_ = false;
    bool sniff_ = false;
    bool aborted_ = false;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Percent-decodes a URL path or query component; `plusAsSpace` for form-encoded queries.
// Returns nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view in, bool plusAsSpace = false);

// A decoded path made fit for a URL again: everything but the RFC 3986 path characters is
// percent-escaped, '%', '?' and '#' included, so the path stays itself and cannot become a
// query, a fragment or a header split.
std::string escapePath(std::string_view path);

// First value of `key` in a raw query string, decoded the way form queries are.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace velmora
