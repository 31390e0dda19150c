/*
 * Asks the kernel to back big buffers with large pages. prefer_large_pages() only gives a hint on
 * memory the caller owns, while LargeRoom maps an aligned stretch of its own and unmaps it when
 * destroyed. Pages released early keep their addresses mapped, so the destructor still unmaps the
 * full size.
 */
#include "support/large_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace support {
namespace {

constexpr std::size_t kLarge = 2u << 20;  // one large page

}  // namespace

void prefer_large_pages(void* data, std::size_t bytes) {
  if (bytes < kLarge) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Rounded inwards, since madvise needs a page-aligned start and pages shared with neighbours
  // stay out: with 4096-byte pages, data at 5000 starts at 8192.
  const std::uintptr_t from = (start + page - 1) / page * page, to = (start + bytes) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

LargeRoom::LargeRoom(std::size_t bytes) {
  // The upper bound keeps the rounding and the extra page below from overflowing.
  if (bytes == 0 || bytes > SIZE_MAX / 2) return;
  const std::size_t size = (bytes + kLarge - 1) / kLarge * kLarge;
  // One large page more than asked, so that an aligned stretch lies inside; the ends
  // outside it go back at once.
  void* got = ::mmap(nullptr, size + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return;
  const auto start = reinterpret_cast<std::uintptr_t>(got);
  // For 2 MiB mapped from 3 to 7 MiB, 4 to 6 is kept.
  const std::uintptr_t aligned = (start + kLarge - 1) / kLarge * kLarge;
  if (aligned > start) ::munmap(got, aligned - start);
  if (std::uintptr_t end = start + size + kLarge; end > aligned + size)
    ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  data_ = reinterpret_cast<std::byte*>(aligned);
  size_ = size;
  (void)::madvise(data_, size_, MADV_HUGEPAGE);
}

void LargeRoom::release_below(std::size_t bytes) {
  // Rounded down, so a bound of 5 MiB releases 4.
  const std::size_t upto = std::min(bytes, size_) / kLarge * kLarge;
  if (!data_ || upto <= released_) return;
  (void)::madvise(data_ + released_, upto - released_, MADV_DONTNEED);
  released_ = upto;
}

LargeRoom::~LargeRoom() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace support
