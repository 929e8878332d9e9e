/*
 * Implements the header list, the response writer's commit rules and the URL helpers. Headers
 * collect until a status is set and are committed once; the body then streams until it ends or is
 * aborted. Writes, abort and finish supply status 200 when none was set. With sniffing, the commit
 * waits for the first body bytes, so a missing Content-Type can be judged from them.
 */
#include "http.hpp"

#include <algorithm>

#include "sniff.hpp"

namespace velmora {

namespace {
// Requests and answers carry a handful of fields: room for them comes in one allocation.
constexpr size_t kUsualFields = 8;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
    if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
    fields_.emplace_back(std::move(name), std::move(value));
}

// Removing before adding moves the field to the end: [A:1, B:2, A:3] with set(A, 4) becomes [B:2,
// A:4].
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    add(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

void ResponseWriter::writeHeader(int status) {
    if (status_ != 0) return;  // the first status wins; later ones cannot reach the page
    status_ = status;
    // Informational, 204 and 304 answers carry no body, so nothing can be sniffed and the header
    // commits at once.
    bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    // A type to be sniffed waits for the first bytes of the body.
    if (!(sniff_ && bodyAllowed && !headers_.has("Content-Type"))) commit({});
}

// Runs only once. An empty firstBytes, as passed by finish, abort or a bodyless status, commits
// without a sniffed type.
void ResponseWriter::commit(std::string_view firstBytes) {
    if (committed_) return;
    committed_ = true;
    if (sniff_ && !firstBytes.empty() && !headers_.has("Content-Type"))
        headers_.set("Content-Type", sniffContentType(firstBytes));
    commitHeader(status_, headers_);
}

bool ResponseWriter::write(std::string_view bytes) {
    if (status_ == 0) writeHeader(200);
    if (aborted_) return false;
    // An empty piece does not commit, so a header waiting to be sniffed keeps waiting for real
    // bytes.
    if (bytes.empty()) return true;
    commit(bytes);
    return writeBody(bytes);
}

void ResponseWriter::abort() {
    if (aborted_) return;
    // Commits any pending header first, so abortBody always follows commitHeader; a second abort
    // does nothing.
    if (status_ == 0) writeHeader(200);
    commit({});
    aborted_ = true;
    abortBody();
}

void ResponseWriter::finish() {
    if (status_ == 0) writeHeader(200);
    commit({});
}

std::optional<std::string> percentDecode(std::string_view in, bool plusAsSpace) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape needs two more characters, so "%4" at the end is malformed. "%2F" decodes
            // to 2*16+15 = 47, a slash.
            if (i + 2 >= in.size()) return std::nullopt;
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            // Each escaped byte is written as its high and low nibbles: a space (0x20) becomes
            // "%20" and '%' becomes "%25".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        // Names are decoded before they are compared, so "pa%74h=x" matches the key "path".
        auto name = percentDecode(pair.substr(0, eq), true);
        if (!name || *name != key) continue;
        // A malformed escape makes the member unreadable, as if it were absent.
        if (eq == std::string_view::npos) return std::string();
        auto value = percentDecode(pair.substr(eq + 1), true);
        // A failed value decode continues the search: "path=%zz&path=b" yields "b".
        if (value) return value;
    }
    return std::nullopt;
}

}  // namespace velmora
