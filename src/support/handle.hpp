#pragma once

#include <memory>
#include <utility>

namespace velmora {

template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

// Owns a C resource that is freed by one function (g_free, cairo_region_destroy,
// XCloseDisplay, curl_easy_cleanup, pa_context_unref, ...).
template <class T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

// Shares a reference-counted C resource that is not a GObject.
template <class T, auto Ref, auto Unref>
class RefHandle {
  public:
    RefHandle() = default;
    // Takes over a reference the caller owns.
    static RefHandle adopt(T* handle) { return RefHandle(handle); }
    // Takes a new reference.
    static RefHandle share(T* handle) {
        if (handle != nullptr) {
            Ref(handle);
        }
        return RefHandle(handle);
    }
    RefHandle(const RefHandle& other) : RefHandle(share(other.handle_)) {}
    RefHandle(RefHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    RefHandle& operator=(RefHandle other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~RefHandle() {
        if (handle_ != nullptr) {
            Unref(handle_);
        }
    }
    T* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    explicit RefHandle(T* handle) : handle_(handle) {}
    T* handle_ = nullptr;
};

}  // namespace velmora
