// One move-only owner for every kind of OS handle, parameterised by a traits
// type that knows the invalid value and how to close it:
//
//   struct HkeyTraits { static HKEY Invalid() { return nullptr; }
//                       static void Close(HKEY h) { RegCloseKey(h); } };
//   using UniqueHkey = UniqueHandle<HKEY, HkeyTraits>;
#pragma once

#include <utility>

namespace korvex {

template <typename T, typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(T handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] T get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }

  // For out-parameters: closes what is held and hands out the slot.
  [[nodiscard]] T* put() {
    reset();
    return &handle_;
  }
  [[nodiscard]] T release() { return std::exchange(handle_, Traits::Invalid()); }
  void reset(T handle = Traits::Invalid()) {
    T old = std::exchange(handle_, handle);
    if (old != Traits::Invalid()) Traits::Close(old);
  }

 private:
  T handle_ = Traits::Invalid();
};

}  // namespace korvex
