// Counts every heap allocation of a program by replacing the global operator
// new. Include it in exactly one file of the program (a test program or a
// benchmark) that wants to show a path allocates nothing.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace tx4::test {

inline std::atomic<long> heapAllocations{0};

}  // namespace tx4::test

// GCC pairs the replaced operators with malloc/free and warns about its own
// inlining of them; the pair below is consistent.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  tx4::test::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
