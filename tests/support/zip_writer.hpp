// Archives that the zip tool will not make: any entry name, links and special files.
// Entries are stored uncompressed and marked as made on Unix.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name;
  std::string data;          // a link's target for a link
  unsigned mode = 0100644;   // file type and permission bits
};

std::string zip_archive(const std::vector<ZipEntry>& entries);

}  // namespace testing_support
