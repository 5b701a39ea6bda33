#pragma once

// Hand-off annotations for ThreadSanitizer, for queues it cannot see into (GLib's main-context
// queue is not instrumented). Without ThreadSanitizer they compile to nothing.

#if defined(__SANITIZE_THREAD__)
#define QUILLORY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLORY_TSAN 1
#endif
#endif

#ifdef QUILLORY_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace quillory::sanitizer {

// Everything written before release(p) happens before what follows acquire(p).
inline void release([[maybe_unused]] void* handle) {
#ifdef QUILLORY_TSAN
    __tsan_release(handle);
#endif
}
inline void acquire([[maybe_unused]] void* handle) {
#ifdef QUILLORY_TSAN
    __tsan_acquire(handle);
#endif
}

}  // namespace quillory::sanitizer
