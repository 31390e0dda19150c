/*
 * Builds a ZIP archive in memory from uncompressed entries, with names, host and attributes
 * written as given so that tests can make unusual archives. One pass writes each local header and
 * its data to the output while collecting the matching central record in a second string, which is
 * then appended and followed by the end record.
 */
#include "support/zip_writer.hpp"

#include <array>
#include <cstdint>

namespace testing_support {
namespace {

// The table is built on the first call. The text "123456789" gives 0xCBF43926.
std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xFFFF);
  u16(out, v >> 16);
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    auto offset = static_cast<std::uint32_t>(out.size());
    std::uint32_t crc = crc32(e.data);
    auto size = static_cast<std::uint32_t>(e.data.size());
    // Local header: version 1.0, no flags, stored, a fixed time.
    u32(out, 0x04034b50);
    u16(out, 10);
    u16(out, 0);
    u16(out, 0);
    u16(out, 0);
    u16(out, 0x21);
    u32(out, crc);
    // The compressed and the plain size are equal because the data is stored.
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;
    // Central record: the host that made it, by default Unix with the mode in the high
    // half of the attributes.
    u32(central, 0x02014b50);
    u16(central, ((e.host & 0xFF) << 8) | 30);
    u16(central, 10);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    // Mode 0644 is 0x1A4 and becomes 0x01A40000. Explicit attributes replace the whole value, mode
    // included.
    u32(central, e.attributes.value_or(e.mode << 16));
    u32(central, offset);
    central += e.name;
  }
  // Taken before the append, so it marks where the central records begin.
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace testing_support
