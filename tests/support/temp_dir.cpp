/*
 * Gives tests a scratch folder and a redirected HOME that are undone when their objects go out of
 * scope, plus small helpers to read, write and list files. HOME belongs to the whole process, so
 * nested scopes must end in reverse order to restore the right value.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testing_support {

HomeScope::HomeScope(const std::filesystem::path& home) {
  // An unset HOME leaves saved_ empty, which tells the destructor to unset it again rather than
  // set it to an empty string.
  if (const char* h = std::getenv("HOME")) saved_ = h;
  ::setenv("HOME", home.c_str(), 1);
}

HomeScope::~HomeScope() {
  if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  else ::unsetenv("HOME");
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brantover-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder is visited before the iterator descends into it, so the added permissions are in
    // place when increment opens it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::filesystem::path> entries_named(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

}  // namespace testing_support
