/*
 * Turns a folder tree into a sorted map of text descriptions, so two states can be compared with
 * plain map equality. File content enters as a hash and permissions as octal, while times and
 * owners are left out.
 */
#include "support/tree.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

Tree snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // An entry that vanished since it was listed is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string rel = it->path().lexically_relative(root).string();  // links stay unresolved
    unsigned mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) out[rel] = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode)) out[rel] = fmt::format("dir {:o}", mode);
    else if (S_ISFIFO(st.st_mode)) out[rel] = fmt::format("fifo {:o}", mode);
    else
      out[rel] = fmt::format("file {:o} {}", mode, support::crypto::sha256_hex(read_file(it->path())));
  }
  return out;
}

Tree without(Tree tree, const std::string& rel) {
  for (auto it = tree.begin(); it != tree.end();) {
    // The added slash keeps siblings: removing "a" drops "a" and "a/b" but keeps "ab".
    if (it->first == rel || it->first.starts_with(rel + "/")) it = tree.erase(it);
    else ++it;
  }
  return tree;
}

}  // namespace testing_support
