// The window's request bridge without a window: the streamed-answer pipe as WebKit reads it
// (through GInputStream), and the split of scheme URIs into the handler's path and query.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "body_stream.hpp"
#include "glib_ptr.hpp"
#include "scheme_bridge.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Result of one read: n is what g_input_stream_read returned (-1 on error, 0 at the end), bytes
// holds only what was read, and error owns any GError.
struct Read {
    gssize n;
    std::string bytes;
    GErrorPtr error;
};

// Makes one read of at most count bytes; on -1 or 0 the buffer shrinks to empty, so bytes never
// carries the zero filler.
Read readOnce(GInputStream* stream, size_t count = 4096, GCancellable* cancellable = nullptr) {
    std::string buffer(count, '\0');
    GError* raw = nullptr;
    gssize n = g_input_stream_read(stream, buffer.data(), count, cancellable, &raw);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n, buffer, GErrorPtr(raw)};
}

// What a reader gets after the writer sent "abc" and then ended or failed.
struct EndCase {
    const char* name;
    // Declared body length handed to the pipe; nullopt means the size is unknown.
    std::optional<std::uint64_t> declared;
    bool fails;
    int errorCode;  // -1: a clean end of the body
};

class BodyEnd : public testing::TestWithParam<EndCase> {};

// Each case pushes three bytes and then ends or fails. The first read yields "abc" and the second
// shows how the stream closes. An end short of the declared length, such as 5 declared and 3 sent,
// reads as G_IO_ERROR_PARTIAL_INPUT. A failure reads as G_IO_ERROR_FAILED even when the declared
// length was reached.
TEST_P(BodyEnd, DeliversTheBytesThenTheEndOrAnError) {
    const EndCase& c = GetParam();
    auto pipe = std::make_shared<BodyPipe>(c.declared);
    auto stream = adoptGObject(bodyStreamNew(pipe));
    ASSERT_TRUE(pipe->push("abc"));
    // The pipe ends or fails before any read, so the test checks that bytes already queued still
    // reach the reader ahead of the end.
    c.fails ? pipe->fail() : pipe->end();

    Read first = readOnce(stream.get());
    EXPECT_EQ(first.bytes, "abc");
    Read last = readOnce(stream.get());
    if (c.errorCode < 0) {
        EXPECT_EQ(last.n, 0);
        EXPECT_EQ(last.error, nullptr);
    } else {
        EXPECT_EQ(last.n, -1);
        ASSERT_NE(last.error, nullptr);
        EXPECT_TRUE(g_error_matches(last.error.get(), G_IO_ERROR, c.errorCode)) << last.error->message;
    }
}

// Each instance is named after its name field, so a failing case is reported by name.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyEnd,
    testing::Values(EndCase{"UnknownLengthEnds", std::nullopt, false, -1},
                    EndCase{"DeclaredLengthReached", 3, false, -1},
                    EndCase{"DeclaredLengthNotReached", 5, false, G_IO_ERROR_PARTIAL_INPUT},
                    EndCase{"AbortedWithoutLength", std::nullopt, true, G_IO_ERROR_FAILED},
                    EndCase{"AbortedAfterTheDeclaredLength", 3, true, G_IO_ERROR_FAILED}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// With a capacity of 4 and 64 bytes pushed in one call, the writer must hand bytes over in pieces.
// Each read asks for 1024 bytes but may see at most 4.
TEST(BodyPipe, HoldsNoMoreThanItsCapacityWhateverTheWriterHandsIn) {
    auto pipe = std::make_shared<BodyPipe>(std::nullopt, 4);
    auto stream = adoptGObject(bodyStreamNew(pipe));
    std::string sent;
    for (int i = 0; i < 64; ++i) sent += static_cast<char>('A' + i % 26);
    // The push runs on its own thread because it blocks until the reader drains the queue; pushing
    // inline would deadlock the test.
    auto writer = std::async(std::launch::async, [&] {
        bool ok = pipe->push(sent);
        pipe->end();
        return ok;
    });
    std::string received;
    for (;;) {
        Read r = readOnce(stream.get(), 1024);  // would take everything queued
        ASSERT_GE(r.n, 0);
        if (r.n == 0) break;
        EXPECT_LE(r.n, 4);
        received += r.bytes;
    }
    // True only if the whole 64-byte string went through before the end.
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(received, sent);
}

// Capacity 1 and a longer string keep the writer waiting. The 200 ms timeout confirms it is
// blocked before the stream is dropped.
TEST(BodyPipe, AWriterBlockedOnAFullQueueLearnsThatTheReaderLeft) {
    auto pipe = std::make_shared<BodyPipe>(std::nullopt, 1);
    auto stream = adoptGObject(bodyStreamNew(pipe));
    auto writer = std::async(std::launch::async, [&] { return pipe->push("more than fits"); });
    ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout) << "the push did not wait for room";
    stream.reset();  // WebKit dropping the answer closes the stream
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer was not woken";
    EXPECT_FALSE(writer.get());
    // Once the reader has left, later pushes fail at once instead of blocking.
    EXPECT_FALSE(pipe->push("x"));
}

// With nothing pushed, the read blocks. Cancelling it must wake the read with G_IO_ERROR_CANCELLED
// and also close the pipe to the writer.
TEST(BodyPipe, ACancelledReadEndsAndStopsTheWriter) {
    auto pipe = std::make_shared<BodyPipe>(std::nullopt);
    auto stream = adoptGObject(bodyStreamNew(pipe));
    auto cancellable = adoptGObject(g_cancellable_new());
    auto reader = std::async(std::launch::async, [&] { return readOnce(stream.get(), 16, cancellable.get()); });
    ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read did not wait for bytes";
    g_cancellable_cancel(cancellable.get());
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the read was not woken";
    Read r = reader.get();
    EXPECT_EQ(r.n, -1);
    EXPECT_TRUE(r.error && g_error_matches(r.error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
    EXPECT_FALSE(pipe->push("late"));
}

// The path is percent-decoded and defaults to "/", while the query stays raw. A fragment cuts off
// everything after it, so a "?" after "#" starts no query.
TEST(SchemeUri, SplitsIntoDecodedPathAndRawQuery) {
    struct Case {
        const char* uri;
        const char* path;
        const char* query;
    } cases[] = {
        {"app://localhost/", "/", ""},
        {"app://localhost", "/", ""},
        {"app://localhost?x=1", "/", "x=1"},
        {"app://localhost/admin/a%20b?x=1&y=%2F", "/admin/a b", "x=1&y=%2F"},
        {"app://localhost/a?b=c#frag", "/a", "b=c"},
        {"app://localhost/a#frag?not-a-query", "/a", ""},
        {"app://localhost/%E4%B8%AD%E6%96%87", "/中文", ""},
        {"app://localhost/a%2Fb", "/a/b", ""},
        {"app://localhost/bad%zz", "/bad%zz", ""},  // malformed escape: passed on as it was
    };
    // Each failure message names its URI so the failing case can be found.
    for (const auto& c : cases) {
        std::string path, query;
        splitSchemeUri(c.uri, path, query);
        EXPECT_EQ(path, c.path) << c.uri;
        EXPECT_EQ(query, c.query) << c.uri;
    }
}

}  // namespace
}  // namespace velmora
