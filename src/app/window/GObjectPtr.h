#pragma once

#include <glib-object.h>

#include <utility>

namespace quillory {

// Owns one reference to a GObject. adopt() takes over a reference the caller already holds
// (a constructor's or a getter's "transfer full"); retain() adds one of its own.
template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    static GObjectPtr retain(T* object) {
        if (object != nullptr) {
            g_object_ref(object);
        }
        return GObjectPtr(object);
    }

    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_ != nullptr) {
            g_object_ref(object_);
        }
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() {
        if (object_ != nullptr) {
            g_object_unref(object_);
        }
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// A weak reference to a GObject that reads back as a strong one, or as empty once the object is
// gone. Safe against the object dying on the same thread between two reads.
template <typename T>
class GWeakPtr {
  public:
    GWeakPtr() { g_weak_ref_init(&ref_, nullptr); }
    explicit GWeakPtr(T* object) { g_weak_ref_init(&ref_, object); }
    GWeakPtr(const GWeakPtr&) = delete;
    GWeakPtr& operator=(const GWeakPtr&) = delete;
    ~GWeakPtr() { g_weak_ref_clear(&ref_); }

    void reset(T* object) { g_weak_ref_set(&ref_, object); }
    GObjectPtr<T> lock() const {
        return GObjectPtr<T>::adopt(static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_))));
    }

  private:
    GWeakRef ref_;
};

}  // namespace quillory
