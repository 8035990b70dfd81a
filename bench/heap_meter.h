// Peak heap use of one operation, by counting what the global allocation
// functions hand out. Include in exactly one file of a benchmark binary: it
// replaces operator new and delete for the whole program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace corvane::bench {

inline std::atomic<std::int64_t> heap_live{0};
inline std::atomic<std::int64_t> heap_peak{0};

inline void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now =
      heap_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// The most heap `run` held at once beyond what was held when it started.
template <class Run>
std::int64_t peak_heap_of(Run&& run) {
  const std::int64_t before = heap_live.load();
  heap_peak.store(before);
  run();
  return heap_peak.load() - before;
}

}  // namespace corvane::bench

void* operator new(std::size_t n) { return corvane::bench::counted_alloc(n); }
void* operator new[](std::size_t n) { return corvane::bench::counted_alloc(n); }
void operator delete(void* p) noexcept { corvane::bench::counted_free(p); }
void operator delete[](void* p) noexcept { corvane::bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { corvane::bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { corvane::bench::counted_free(p); }
