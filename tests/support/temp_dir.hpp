// A fresh folder under the system's temporary folder, removed with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// HOME points at `home` while the object lives (the data root hangs below it).
class HomeScope {
 public:
  explicit HomeScope(const std::filesystem::path& home);
  ~HomeScope();
  HomeScope(const HomeScope&) = delete;
  HomeScope& operator=(const HomeScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// The entries of `dir` whose names begin with `prefix`, in listing order.
std::vector<std::filesystem::path> entries_named(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace testing_support
