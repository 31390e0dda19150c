/*
 * Checks an application folder in order, stopping at the first error: identifier and version from
 * its property list, the seal over its files, then the ELF header of its executable.
 */
#include <elf.h>
#include <fcntl.h>

#include <cstring>

#include "build_settings.hpp"
#include "macos_update.hpp"
#include "support/fd.hpp"

namespace self_update::macos {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr std::uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kOwnMachine = EM_AARCH64;
#else
#error "the CPU of this build has no ELF machine number here"
#endif

}  // namespace

std::expected<void, std::string> check_cpu(const fs::path& executable) {
  // Just enough to include the machine field at bytes 18 and 19.
  unsigned char head[20];
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  support::Fd fd(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(kCpuUnreadable);
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd.fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before 20 bytes counts as unreadable, not as a wrong CPU.
    if (n <= 0) return std::unexpected(kCpuUnreadable);
    got += static_cast<std::size_t>(n);
  }
  // Low byte first: 0x3E, 0x00 at offset 18 gives 0x003E, which is EM_X86_64.
  auto u16 = [&](int at) { return static_cast<std::uint16_t>(head[at] | (head[at + 1] << 8)); };
  bool elf = std::memcmp(head, ELFMAG, SELFMAG) == 0 && head[EI_CLASS] == ELFCLASS64 && head[EI_DATA] == ELFDATA2LSB;
  std::uint16_t type = u16(16);
  // Position-independent executables carry ET_DYN, so both types pass.
  if (!elf || (type != ET_EXEC && type != ET_DYN) || u16(18) != kOwnMachine) return std::unexpected(kWrongCpu);
  return {};
}

std::expected<void, std::string> validate_app(const fs::path& app, const std::string& version) {
  // 1. The application and version it says it is.
  auto identifier = plist(app, kIdentifierKey);
  if (!identifier) return std::unexpected(identifier.error());
  auto short_version = plist(app, kVersionKey);
  if (!short_version) return std::unexpected(short_version.error());
  // The match is exact text: "1.2" does not equal "1.2.0".
  if (*identifier != config::app_identifier || *short_version != version) return std::unexpected(kWrongIdentity);
  // 2. Every file as packaged, and nothing else.
  if (auto s = verify_seal(app); !s) return s;
  // 3-4. A program for this computer.
  return check_cpu(executable_in(app));
}

}  // namespace self_update::macos
