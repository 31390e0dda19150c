// Archives that the zip tool will not make: any entry name, links and special files,
// entries made on any host. Entries are stored uncompressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name;
  std::string data;          // a link's target for a link
  unsigned mode = 0100644;   // file type and permission bits
  unsigned host = 3;         // the "version made by" host: 0 MS-DOS, 2 VMS, 3 Unix, ...
  std::optional<std::uint32_t> attributes = std::nullopt;  // the external attributes; else `mode` << 16
};

std::string zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace testing_support
