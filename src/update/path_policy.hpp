// Which manifest paths the updater may touch, the guard that every path under the data
// root goes through, and the check that an installed file is exactly an entry's.
// Stateless; called from the verification and download workers at once.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace update {

struct Entry;

inline constexpr const char* kUnsafePath = "Небезопасный путь обновления";
inline constexpr const char* kRootUnavailable = "Instance недоступен";
inline constexpr const char* kRootIsLink = "Instance является ссылкой/junction";
inline constexpr const char* kPathCheckFailed = "Не удалось проверить путь обновления";
inline constexpr const char* kLinkInPath = "Ссылка/junction в управляемом пути";
inline constexpr const char* kNotRegularFile = "Управляемый путь не является обычным файлом";
inline constexpr const char* kReadFailed = "Не удалось прочитать управляемый файл";
inline constexpr const char* kHashFailed = "Ошибка проверки файла";

inline constexpr std::size_t kMaxPathBytes = 220;
inline constexpr std::size_t kHashBlock = 262144;

// The pure rule for a manifest path with its mode ("managed" or "seed").
bool path_policy(std::string_view path, std::string_view mode);

// The data root's own check, the first of `safe`: a link at `root` is refused, and so is
// a root that cannot be looked at.
std::expected<void, std::string> check_root(const std::filesystem::path& root);

// `root` joined with `rel`, refusing ".", "..", empty components, ':' and '\', and a
// symbolic link at the root or at any level below it. Missing tails are fine.
std::expected<std::filesystem::path, std::string> safe(const std::filesystem::path& root,
                                                       std::string_view rel);

// The quick form of `safe` for many paths under one root held open (an O_PATH
// descriptor the caller checked once): one look-up of `rel` from it that refuses a link
// at any level. Opened: a descriptor of the path, reached without a link: O_PATH, or
// open for reading (never waiting on what it finds) when `for_reading`. Missing: a level
// does not exist and no link came before it. Undecided: anything else; `safe` then
// names the problem.
enum class Look { Opened, Missing, Undecided };
struct Beneath {
  Look look = Look::Undecided;
  int fd = -1;  // owned by the caller when Opened
};
Beneath beneath(int root, std::string_view rel, bool for_reading = false);

// True when `file` is a regular file of the entry's size and SHA-256; false when it is
// missing or differs.
std::expected<bool, std::string> matches(const std::filesystem::path& file, const Entry& entry);

// True when the bytes read from the open file `fd`, a regular file the caller found to be
// of the entry's size, have the entry's SHA-256: all of them to its end, or with
// `stop_at_size` only as many as the entry's size, for a caller that stamps the file again
// afterwards and so catches one that grew.
std::expected<bool, std::string> digest_matches(int fd, const Entry& entry, bool stop_at_size = false);

}  // namespace update
