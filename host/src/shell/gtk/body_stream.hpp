// The body of a streamed answer on its way to WebKit: the handler's writer pushes bytes into a
// bounded queue on its worker thread, WebKit pulls them out through a GInputStream whose read
// blocks (GIO runs it on a thread of its own).
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class BodyPipe {
public:
    // With a `declaredLength`, an end before that many bytes is a failure, not the end of the
    // body. At most `capacity` bytes wait in the queue; the writer blocks beyond that.
    explicit BodyPipe(std::optional<std::uint64_t> declaredLength, std::size_t capacity = 256 * 1024);

    // Writer side. `push` blocks while the queue is full and returns false once the reader has
    // gone away (the bytes are then dropped).
    bool push(std::string_view bytes);
    void end();   // the body is complete (as far as the writer knows)
    void fail();  // the body broke off; the reader gets an error after what it already has

    // Reader side. Returns the number of bytes copied, 0 at the end of the body, or -1 with
    // `error` set (a failed or short body, a cancelled read).
    gssize read(void* buffer, std::size_t count, GCancellable* cancellable, GError** error);
    // The reader is gone; wakes a writer blocked in `push`.
    void close();
    bool closed() const;

private:
    void wake();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> chunks_;
    std::size_t headOffset_ = 0;  // bytes of chunks_.front() already read
    std::size_t queued_ = 0;
    std::size_t capacity_;
    std::optional<std::uint64_t> declaredLength_;
    std::uint64_t pushed_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

// A new GInputStream reading from `pipe`. Closing or finalising the stream closes the pipe.
GInputStream* bodyStreamNew(std::shared_ptr<BodyPipe> pipe);

}  // namespace velmora
