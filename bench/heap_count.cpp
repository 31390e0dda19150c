/*
 * Replaces global new and delete to keep a running total of live heap bytes and its high-water
 * mark, which restart_peak resets to the current total.
 */
#include "heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void count_alloc(std::size_t n) {
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once another thread has stored a mark at
  // least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

namespace bench::heap {

std::size_t restart_peak() {
  const std::size_t now = g_live.load();
  g_peak.store(now);
  return now;
}

std::size_t peak() { return g_peak.load(); }

}  // namespace bench::heap

// Not inlined, so the compiler never pairs a delete expression with the free in them.
__attribute__((noinline)) void* operator new(std::size_t n) {
  // malloc(0) may return null, which would be thrown as bad_alloc.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_alloc(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (!p) return;
  // Subtracts the same usable size that new added, read while the block is still allocated.
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
