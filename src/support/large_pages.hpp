// A hint for a large buffer about to be filled.
#pragma once

#include <cstddef>

namespace support {

// Fresh memory costs a fault per page at its first touch, which on some machines is
// dear: a buffer of several megabytes asks the system for large pages instead. Smaller
// ones are left alone; nothing changes but the speed, and a refusal is ignored.
void prefer_large_pages(void* data, std::size_t bytes);

}  // namespace support
