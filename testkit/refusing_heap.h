// The C++ heap of a test program that fails on request: with g_new_countdown at n, the n-th
// allocation from now throws std::bad_alloc; at 0 (or below, to pause a countdown by negating
// it) nothing fails. The replacement operators are definitions: include this header in one
// source file of the program only.
#ifndef TESTKIT_REFUSING_HEAP_H
#define TESTKIT_REFUSING_HEAP_H

#include <cstdlib>
#include <new>

namespace {
long g_new_countdown = 0;  // 0: never fail
}  // namespace

void* operator new(std::size_t size) {
  if (g_new_countdown > 0 && --g_new_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
