// Hints and room for large buffers about to be filled.
#pragma once

#include <cstddef>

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

}  // namespace support
