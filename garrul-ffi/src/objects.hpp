// Reference-counted exported objects. A handle is the address of the counted allocation; a tag
// per object type catches a handle of the wrong type, or one already destroyed while its memory
// is still ours, before it is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "abi.hpp"

namespace garrul::ffi {

// Thread safety: clone and release may race from any threads (the count and the tag are
// atomic); the value is shared and must be safe to share itself.
template <class T>
struct Counted {
  std::atomic<std::uint32_t> tag;
  std::atomic<std::uint64_t> refs{1};
  T value;

  template <class... A>
  explicit Counted(A&&... args) : tag(T::kTag), value(std::forward<A>(args)...) {}
};

// A new object with one reference, built in place from `args`.
template <class T, class Handle, class... A>
Handle* new_handle(A&&... args) {
  auto* c = new Counted<T>(std::forward<A>(args)...);
  return reinterpret_cast<Handle*>(c);
}

template <class T, class Handle>
Counted<T>& counted_of(Handle* handle) {
  if (!handle) throw Fault(std::string("null ") + T::kName + " handle");
  auto* c = reinterpret_cast<Counted<T>*>(handle);
  if (c->tag.load(std::memory_order_relaxed) != T::kTag) throw Fault(std::string("invalid ") + T::kName + " handle");
  return *c;
}

template <class T, class Handle>
Handle* clone_handle(Handle* handle) {
  counted_of<T>(handle).refs.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

template <class T, class Handle>
void release_handle(Handle* handle) {
  auto& c = counted_of<T>(handle);
  if (c.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    c.tag.store(0, std::memory_order_relaxed);
    delete &c;
  }
}

// The reference a method call takes over with its self argument. Taken before the call's body
// runs and released when the call ends, also when the body fails; a null or foreign handle is a
// fault of the body.
template <class T, class Handle>
class Self {
 public:
  explicit Self(Handle* handle) noexcept : handle_(handle) {}
  Self(const Self&) = delete;
  Self& operator=(const Self&) = delete;
  ~Self() {
    if (!handle_) return;
    try {
      release_handle<T>(handle_);
    } catch (...) {
      // Not one of ours: nothing to release.
    }
  }
  T& get() const { return counted_of<T>(handle_).value; }
  T* operator->() const { return &get(); }

 private:
  Handle* handle_;
};

}  // namespace garrul::ffi
