// Hints and room for large buffers about to be filled.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>

namespace support {

// Fresh memory costs a fault per page at its first touch, which on some machines is
// dear: a buffer of a large page or more asks the system for large pages instead, which
// back the whole ones inside it. Smaller ones are left alone; nothing changes but the
// speed, and a refusal is ignored.
void prefer_large_pages(void* data, std::size_t bytes);

// Room of at least `bytes`, taken from the system at once, placed so that large pages
// can back all of it, and touched only where it is used. Nothing is constructed in it;
// `data()` is null when the system refused the room.
class LargeRoom {
 public:
  explicit LargeRoom(std::size_t bytes);
  ~LargeRoom();
  LargeRoom(const LargeRoom&) = delete;
  LargeRoom& operator=(const LargeRoom&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Nothing below `bytes` is used again: the whole large pages there go back now.
  void release_below(std::size_t bytes);

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

// Memory for many small things that are made and never taken out one by one (a table's
// nodes): handed out in order from a LargeRoom of `bytes`, then from the heap once that
// is used up. Nothing goes back before the resource itself. Not for several threads at once.
class LargeArena {
 public:
  explicit LargeArena(std::size_t bytes) : room_(bytes) {
    if (room_.data()) bump_.emplace(room_.data(), room_.size(), std::pmr::new_delete_resource());
    else bump_.emplace(std::pmr::new_delete_resource());
  }
  LargeArena(const LargeArena&) = delete;
  LargeArena& operator=(const LargeArena&) = delete;

  std::pmr::memory_resource* resource() { return &*bump_; }

 private:
  LargeRoom room_;
  std::optional<std::pmr::monotonic_buffer_resource> bump_;
};

}  // namespace support
