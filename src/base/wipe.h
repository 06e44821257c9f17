// Memory that held a secret is overwritten before it is given back: a
// buffer that grows leaves its old copies behind otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {

// Overwrites n bytes with zeros in a way the compiler cannot drop.
inline void Wipe(void* p, size_t n) {
  volatile auto* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

// An allocator that wipes what it frees, then gives it to `Under`.
template <typename T, template <typename> class Under = std::allocator>
struct WipingAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = WipingAllocator<U, Under>;
  };
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U, Under>&) {}  // NOLINT: rebinding is implicit
  T* allocate(size_t n) { return Under<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    Under<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U, Under>&) const {
    return true;
  }
};

// Bytes that may hold a secret; wiped as they grow and as they go.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Takes the first n bytes away, leaving no copy of any byte behind: erase
// moves the rest forward, and what it leaves past the new end is wiped.
inline void EraseFront(SecretBytes& v, size_t n) {
  n = std::min(n, v.size());
  Wipe(v.data(), n);
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  Wipe(v.data() + v.size(), n);
}

// Texts, with the storage of short ones (kept inside the string) wiped too.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretStrings = std::vector<SecretString, WipingAllocator<SecretString>>;

}  // namespace base
