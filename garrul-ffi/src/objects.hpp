// Reference-counted exported objects. A handle is the address of the object. Which handles are
// live, of which type and with how many references is kept in a registry apart from the objects,
// so a null, foreign, wrongly typed, stale or already freed handle is refused without reading the
// memory it points at.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "abi.hpp"

namespace garrul::ffi {

// Thread safety: any thread may add, retain and release handles at once; one lock guards the
// table. A handle whose last reference went may be handed out again for a new object, and is
// then that object's handle.
class HandleRegistry {
 public:
  enum class Released { NotLive, Retained, Last };

  static HandleRegistry& instance();

  // A new live handle with one reference.
  void add(const void* handle, std::uint32_t tag);
  // One more reference; false when the handle is not live with this tag.
  bool retain(const void* handle, std::uint32_t tag);
  // One reference less; Last when that was the last one, and the handle is no longer live.
  Released release(const void* handle, std::uint32_t tag);
  bool live(const void* handle, std::uint32_t tag);

 private:
  struct Entry {
    std::uint32_t tag;
    std::uint64_t refs;
  };
  std::mutex mutex_;
  std::unordered_map<const void*, Entry> live_;
};

template <class T>
[[noreturn]] void refuse(const void* handle) {
  throw Fault(std::string(handle ? "invalid " : "null ") + T::kName + " handle");
}

// A new object with one reference, built in place from `args`.
template <class T, class Handle, class... A>
Handle* new_handle(A&&... args) {
  auto* object = new T(std::forward<A>(args)...);
  try {
    HandleRegistry::instance().add(object, T::kTag);
  } catch (...) {
    delete object;
    throw;
  }
  return reinterpret_cast<Handle*>(object);
}

template <class T, class Handle>
Handle* clone_handle(Handle* handle) {
  if (!handle || !HandleRegistry::instance().retain(handle, T::kTag)) refuse<T>(handle);
  return handle;
}

template <class T, class Handle>
void release_handle(Handle* handle) {
  const auto released =
      handle ? HandleRegistry::instance().release(handle, T::kTag) : HandleRegistry::Released::NotLive;
  if (released == HandleRegistry::Released::NotLive) refuse<T>(handle);
  if (released == HandleRegistry::Released::Last) delete reinterpret_cast<T*>(handle);
}

// The reference a method call takes over with its self argument, released when the call ends,
// also when the body fails before using it. Checked on first use, inside the body: a handle that
// is not live is a fault of the body and is left alone.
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
      // Not a live handle: nothing to release.
    }
  }
  T& get() const {
    if (!checked_) {
      if (!handle_ || !HandleRegistry::instance().live(handle_, T::kTag)) refuse<T>(handle_);
      checked_ = true;
    }
    return *reinterpret_cast<T*>(handle_);
  }
  T* operator->() const { return &get(); }

 private:
  Handle* handle_;
  mutable bool checked_ = false;
};

}  // namespace garrul::ffi
