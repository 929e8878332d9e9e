/*
 * Connects a writer thread to WebKit's reader through a mutex-guarded queue of string chunks, with
 * one condition variable waking whichever side waits. push queues no more than the free capacity,
 * while read copies across chunks and frees them. read checks cancellation, then queued bytes,
 * failure, closure, a body short of its declared length, and finally the end. A GInputStream
 * subclass forwards read and close to the pipe, and closes it on finalisation so a blocked writer
 * returns.
 */
#include "body_stream.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

BodyPipe::BodyPipe(std::optional<std::uint64_t> declaredLength, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), declaredLength_(declaredLength) {}

void BodyPipe::wake() {
    // Taking the lock before notifying keeps a reader that has just tested its predicate from
    // missing this wake-up.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

bool BodyPipe::push(std::string_view bytes) {
    while (!bytes.empty()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || queued_ < capacity_; });
        if (closed_) return false;
        // Only what fits is queued, so memory stays bounded whatever size the writer hands in.
        std::size_t n = std::min(bytes.size(), capacity_ - queued_);
        // Example: with capacity 256 KiB and 100 KiB queued, a 1 MiB push queues 156 KiB now; the
        // rest waits for the reader to drain the queue.
        chunks_.emplace_back(bytes.substr(0, n));
        queued_ += n;
        pushed_ += n;
        bytes.remove_prefix(n);
        changed_.notify_all();
    }
    // The reader may have closed after the last chunk was queued; close clears the queue, so those
    // bytes are dropped and false is returned.
    return !closed();
}

void BodyPipe::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void BodyPipe::fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
}

void BodyPipe::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    queued_ = 0;
    changed_.notify_all();
}

bool BodyPipe::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

gssize BodyPipe::read(void* buffer, std::size_t count, GCancellable* cancellable, GError** error) {
    // A cancelled read must not sit in the wait below; the handler only wakes it. It is
    // connected and disconnected without holding the lock, which the handler takes.
    gulong onCancel = 0;
    if (cancellable)
        onCancel = g_cancellable_connect(
            cancellable, G_CALLBACK(+[](GCancellable*, gpointer self) { static_cast<BodyPipe*>(self)->wake(); }), this,
            nullptr);

    gssize result = -1;
    {
        std::unique_lock lock(mutex_);
        auto cancelled = [&] { return cancellable && g_cancellable_is_cancelled(cancellable); };
        // Queued bytes are handed out before any failure or closure is reported, so the reader
        // first gets everything pushed before fail.
        changed_.wait(lock, [&] { return cancelled() || !chunks_.empty() || ended_ || failed_ || closed_; });
        if (cancelled()) {
            closed_ = true;  // WebKit gave up on this answer: stop the writer
            chunks_.clear();
            queued_ = 0;
            changed_.notify_all();
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page no longer reads this answer");
        } else if (!chunks_.empty()) {
            auto* out = static_cast<char*>(buffer);
            std::size_t copied = 0;
            // One read may span several chunks. Example: chunks of 10 and 20 bytes and a count of
            // 15 take the whole first chunk and 5 bytes of the second, leaving headOffset_ at 5.
            while (copied < count && !chunks_.empty()) {
                const std::string& head = chunks_.front();
                std::size_t n = std::min(count - copied, head.size() - headOffset_);
                std::memcpy(out + copied, head.data() + headOffset_, n);
                copied += n;
                headOffset_ += n;
                if (headOffset_ == head.size()) {
                    queued_ -= head.size();
                    chunks_.pop_front();
                    headOffset_ = 0;
                }
            }
            // Freed space wakes a writer blocked in push.
            changed_.notify_all();
            result = static_cast<gssize>(copied);
        } else if (failed_) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the answer broke off before its end");
        } else if (closed_) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the answer stream is closed");
        } else if (declaredLength_ && pushed_ < *declaredLength_) {
            // Without this the page would take a truncated body for a complete one.
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                                "the answer ended before its declared Content-Length");
        } else {
            // Zero means the end of the body: end was called and, with a declared length, at least
            // that many bytes were pushed.
            result = 0;
        }
    }
    if (onCancel) g_cancellable_disconnect(cancellable, onCancel);
    return result;
}

}  // namespace velmora

namespace {

struct VelmoraBodyStream {
    GInputStream parent_instance;
    // Held through a heap-allocated shared_ptr because the GObject instance is not constructed as
    // a C++ object; bodyStreamNew sets it and finalisation deletes it.
    std::shared_ptr<velmora::BodyPipe>* pipe;
};

struct VelmoraBodyStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VelmoraBodyStream, velmora_body_stream, G_TYPE_INPUT_STREAM)

VelmoraBodyStream* asBodyStream(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, velmora_body_stream_get_type(), VelmoraBodyStream);
}

gssize bodyStreamRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    return (*asBodyStream(stream)->pipe)->read(buffer, count, cancellable, error);
}

gboolean bodyStreamClose(GInputStream* stream, GCancellable*, GError**) {
    (*asBodyStream(stream)->pipe)->close();
    return TRUE;
}

void bodyStreamFinalize(GObject* object) {
    auto* self = asBodyStream(object);
    (*self->pipe)->close();
    delete self->pipe;
    G_OBJECT_CLASS(velmora_body_stream_parent_class)->finalize(object);
}

void velmora_body_stream_class_init(VelmoraBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = bodyStreamFinalize;
    auto* streamClass = G_INPUT_STREAM_CLASS(klass);
    // No read_async of our own: GIO then runs the blocking read on one of its threads.
    streamClass->read_fn = bodyStreamRead;
    streamClass->close_fn = bodyStreamClose;
}

void velmora_body_stream_init(VelmoraBodyStream* self) { self->pipe = nullptr; }

}  // namespace

namespace velmora {

GInputStream* bodyStreamNew(std::shared_ptr<BodyPipe> pipe) {
    auto* stream = asBodyStream(g_object_new(velmora_body_stream_get_type(), nullptr));
    stream->pipe = new std::shared_ptr<BodyPipe>(std::move(pipe));
    return G_INPUT_STREAM(stream);
}

}  // namespace velmora
