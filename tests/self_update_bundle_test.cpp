// Where the launcher may be replaced, and the checks of a new application folder:
// its Info.plist, its seal of files, its executable's CPU and the archive's entry names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "build_settings.hpp"
#include "macos_update.hpp"
#include "packaging/bundle.hpp"
#include "self_update/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace mu = self_update::macos;
using testing_support::HomeScope;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Path of the program below an application folder. It is relative, so joining it to any folder
// with / gives the installed file's full path.
const std::string kExe = "Contents/MacOS/tindervalley-launcher";

// bundle() works on the path text alone: none of these files exist. For
// /X.app/Contents/MacOS/tindervalley-launcher the steps up are MacOS, Contents and then /X.app,
// which is the result.
TEST(AppFolder, BundleIsTheThirdAncestorOfTheExecutable) {
  struct Case {
    const char* exe;
    std::string expected;  // the folder, or the error text
  };
  // The folder above the program must be MacOS and the file must be tindervalley-launcher, while
  // the name of the folder between MacOS and the application is not checked, so Whatever passes.
  // /Contents/MacOS/... does have a third ancestor, but it is the root, which has no .app ending,
  // so it gives kNotInstalledApp. /MacOS/... and MacOS/... run out of ancestors before the third
  // and give kNotInApp.
  const Case cases[] = {
      {"/Apps/BRANTOVER Launcher.app/Contents/MacOS/tindervalley-launcher", "/Apps/BRANTOVER Launcher.app"},
      {"/Apps/Other.app/Whatever/MacOS/tindervalley-launcher", "/Apps/Other.app"},
      {"/X.app/Contents/MacOS/tindervalley-launcher", "/X.app"},
      {"/Apps/X.app/Contents/bin/tindervalley-launcher", mu::kNotInstalledApp},
      {"/Apps/X/Contents/MacOS/tindervalley-launcher", mu::kNotInstalledApp},
      {"/Apps/X.app/Contents/MacOS/brantover-launcher", mu::kNotInstalledApp},
      {"/Contents/MacOS/tindervalley-launcher", mu::kNotInstalledApp},
      {"/MacOS/tindervalley-launcher", mu::kNotInApp},
      {"MacOS/tindervalley-launcher", mu::kNotInApp},
  };
  for (const auto& c : cases) {
    auto app = mu::bundle(c.exe);
    // Success and failure are folded into one string, so a case that ends the wrong way shows its
    // folder or error text in the message.
    EXPECT_EQ(app ? app->string() : app.error(), c.expected) << c.exe;
  }
}

// check_target() looks at the form of the path as well as at the disk. A successful result carries
// nothing that is compared here, so it is written as an empty text.
TEST(AppFolder, TargetMustBeAPlainInstalledFileOutsideTheDataRootAndVolumes) {
  TempDir t;
  // The data root in the next line lies under this scoped home. The cases that install into it
  // therefore depend on the scope being alive while check_target() runs.
  HomeScope home(t / "home");
  fs::path data = t / "home/Library/Application Support/Brantover";
  // Makes an application with a real file as its program and returns that file's path. A refusal
  // of such a path then comes from where it lies and not from a missing file.
  auto installed = [&](const fs::path& app) {
    fs::create_directories(app / "Contents/MacOS");
    write_file(app / kExe, "x");
    return app / kExe;
  };
  fs::path good = installed(t / "Apps/BRANTOVER Launcher.app");
  // The same good file reached through a linked parent folder. Its name is fine, so the refusal
  // comes from the link on the way, with the text for unsafe paths from the shared file code.
  fs::create_directory_symlink(t / "Apps", t / "LinkedApps");
  // Has the right folders but no program in them, for the last case.
  fs::create_directories(t / "Apps/Empty.app/Contents/MacOS");

  struct Case {
    fs::path exe;
    std::string expected;
  };
  // A relative path and one with .. in it are refused for their form, although the second leads to
  // the good file. The folder without .app does not exist either, yet it gives kNotInstalledApp:
  // the name is judged before the disk. The /Volumes and /media paths need no such volume on the
  // machine running the test.
  const Case cases[] = {
      {good, ""},
      {"Apps/BRANTOVER Launcher.app/" + kExe, mu::kUnsafeLauncherPath},
      {t / "Apps/x/../BRANTOVER Launcher.app" / kExe, mu::kUnsafeLauncherPath},
      {t / "LinkedApps/BRANTOVER Launcher.app" / kExe, self_update::kUnsafePath},
      {t / "Apps/BRANTOVER Launcher" / kExe, mu::kNotInstalledApp},
      {installed(data / "launcher-updater/job-1/BRANTOVER Launcher.app"), mu::kMoveLauncher},
      {installed(data / "Apps/BRANTOVER Launcher.app"), mu::kMoveLauncher},
      {"/Volumes/BRANTOVER/BRANTOVER Launcher.app/" + kExe, mu::kMoveLauncher},
      {"/media/usb/BRANTOVER Launcher.app/" + kExe, mu::kMoveLauncher},
      {t / "Apps/Empty.app" / kExe, mu::kMoveLauncher},  // not a file
  };
  for (const auto& c : cases) {
    auto r = mu::check_target(c.exe);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.exe;
  }
}

// The flag beside each name is the expected result of unsafe_entry(), so true means refused.
TEST(AppFolder, ArchiveEntriesStayInsideTheOneApplicationFolder) {
  // Slashes at the end are dropped, even several, so the folder may be written with /// after it.
  // An empty part in the middle, as in app//x, is refused. BRANTOVER Launcher.app2/x begins with
  // the right text but is another folder, so comparing a prefix without the slash would let it
  // through. A backslash is refused wherever it stands in the name.
  const std::pair<const char*, bool> cases[] = {
      {"BRANTOVER Launcher.app", false},
      {"BRANTOVER Launcher.app/", false},
      {"BRANTOVER Launcher.app///", false},
      {"BRANTOVER Launcher.app/Contents/MacOS/tindervalley-launcher", false},
      {"", true},
      {"/", true},
      {"BRANTOVER Launcher.app2/x", true},
      {"Other.app/Contents", true},
      {"__MACOSX/BRANTOVER Launcher.app/x", true},
      {"/BRANTOVER Launcher.app/x", true},
      {"BRANTOVER Launcher.app/../evil", true},
      {"BRANTOVER Launcher.app/Contents/./x", true},
      {"BRANTOVER Launcher.app//x", true},
      {"BRANTOVER Launcher.app/Contents\\x", true},
  };
  for (const auto& [name, unsafe] : cases) EXPECT_EQ(mu::unsafe_entry(name), unsafe) << name;
}

// The listing check against the real unzip, for an entry made on every host with every
// kind of attributes: what the check lets through unpacks into regular files and folders
// only, and what real zip writers make on Unix and on MS-DOS hosts passes.
TEST(AppFolder, ListingPassesOnlyWhatUnpacksIntoFilesAndFolders) {
  // The slash makes this a folder entry, and the names below are appended to it directly.
  const std::string app = std::string(mu::kAppName) + "/";
  struct Kind {
    const char* what;
    testing_support::ZipEntry entry;
    int writers_host;  // made so on this host by real zip writers, it must pass; -1 for none
  };
  // The fields are the name, the data, the Unix mode, the host and, where given, the raw
  // attributes. In those attributes the Unix mode sits in the upper 16 bits and the MS-DOS bits in
  // the lowest byte, so (040755u << 16) | 0x10 says folder in both ways. A link with 0x20 says
  // link in one and plain file in the other, and which of the two counts depends on the host.
  const Kind kinds[] = {
      {"file", {app + "f", "data", 0100644}, 3},
      {"folder", {app + "d/", "", 040755, 3, (040755u << 16) | 0x10}, 3},
      {"MS-DOS file", {app + "f", "data", 0, 3, 0x20}, 0},
      {"MS-DOS read-only hidden system file", {app + "f.exe", "data", 0, 3, 0x27}, 0},
      {"MS-DOS folder", {app + "d/", "", 0, 3, 0x10}, 0},
      {"link", {app + "l", "/etc/passwd", 0120777}, -1},
      {"link with MS-DOS bits", {app + "l", "/etc/passwd", 0, 3, (0120777u << 16) | 0x20}, -1},
      {"pipe", {app + "p", "", 010644}, -1},
      {"no attributes", {app + "z", "data", 0, 3, 0}, -1},
  };
  TempDir t;
  int passed = 0;
  // Nine kinds on 32 hosts make 288 archives. They share one zip path and one output folder, which
  // is why the folder is emptied before each unpacking.
  for (unsigned host = 0; host < 32; ++host) {
    // Taken by value, because the host is overwritten for this round and the table must stay as
    // written.
    for (Kind k : kinds) {
      SCOPED_TRACE(std::string(k.what) + " made on host " + std::to_string(host));
      k.entry.host = host;
      const fs::path zip = t / "a.zip", out = t / "out";
      // Two entries go in, the application folder and the one under test. That is the count of 2
      // given to the listing check below.
      write_file(zip, testing_support::zip_archive({{app, "", 040755, host}, k.entry}));
      auto listing = support::process::run(mu::kUnzip, {"-Z", "-s", zip.string()}, {"LC_ALL=C.UTF-8"});
      ASSERT_TRUE(listing && listing->status == 0);
      const bool passes = mu::files_and_folders_only(listing->out, 2);
      // The same listing with a wrong count must fail, whatever its entries are: the number of
      // entries is part of the check.
      EXPECT_FALSE(mu::files_and_folders_only(listing->out, 1));
      // Passing is demanded just for the host that real writers use with this kind. On other hosts
      // either verdict is accepted, but a pass must then prove itself by unpacking.
      if (k.writers_host == static_cast<int>(host)) {
        EXPECT_TRUE(passes) << listing->out;
      }
      if (!passes) continue;
      ++passed;
      // The -n option keeps files that are already there, so something left from an earlier round
      // would be examined in place of the new entry.
      fs::remove_all(out);
      fs::create_directory(out);
      auto unpacked = support::process::run(mu::kUnzip, {"-qq", "-n", zip.string(), "-d", out.string()},
                                            {"LC_ALL=C.UTF-8"});
      ASSERT_TRUE(unpacked && unpacked->status == 0);
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        // symlink_status() looks at the entry itself. With status() a link to /etc/passwd would
        // count as a regular file and the test would miss it.
        auto kind = e.symlink_status().type();
        EXPECT_TRUE(kind == fs::file_type::regular || kind == fs::file_type::directory)
            << e.path() << " from the listing\n" << listing->out;
      }
    }
  }
  // If the check refused everything, the unpacking above would never run, and its expectations
  // would hold without testing anything.
  EXPECT_GT(passed, 0);
}

// The texts from packaging::info_plist() tie the reader to the writer: what one escapes, the other
// must give back unchanged.
TEST(AppFolder, PlistKeysReadFromOurXmlOnly) {
  TempDir t;
  fs::create_directories(t / "A.app/Contents");
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    std::string text;
    std::string key;
    std::string expected;
  };
  // White space around a value is trimmed and character references are resolved:
  // a&#x41;&#66;&quot; becomes aAB followed by a quote. An empty element such as <true/> gives its
  // name. A byte that is not UTF-8 is replaced by U+FFFD. A DOCTYPE may name an outside DTD, but
  // one that declares entities is refused, as are unknown entities and text after the root
  // element.
  const Case cases[] = {
      {packaging::info_plist("net.x &<y>", "1.2.3"), "CFBundleIdentifier", "net.x &<y>"},
      {packaging::info_plist("net.x", "1.2.3"), "CFBundleShortVersionString", "1.2.3"},
      {packaging::info_plist("net.x", "1.2.3"), "Missing", mu::kPlistBroken},
      {head + "<!DOCTYPE plist PUBLIC \"-//x//EN\" \"x.dtd\">\n<plist version=\"1.0\"><dict><!-- c -->"
              "<key>K</key><string>  a&#x41;&#66;&quot; </string></dict></plist>",
       "K", "aAB\""},
      {"<plist><dict><key>K</key><true/><key>L</key><dict/></dict></plist>", "K", "true"},
      {"<plist><dict><key>K</key><string><![CDATA[<v>]]></string></dict></plist>", "K", "<v>"},
      {"<plist><dict><key>K</key><string>\xff</string></dict></plist>", "K", "\xEF\xBF\xBD"},
      {head + "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict><key>K</key><string>&e;</string></dict></plist>",
       "K", mu::kPlistBroken},
      {"<plist><dict><key>K</key><string>&e;</string></dict></plist>", "K", mu::kPlistBroken},
      {"<plist><dict><key>K</key><string>v</dict></plist>", "K", mu::kPlistBroken},
      {"<plist><dict><key>K</key></dict></plist>", "K", mu::kPlistBroken},
      {"<plist><array/></plist>", "K", mu::kPlistBroken},
      {"<plist><dict><key>K</key><string>v</string></dict></plist>trailing", "K", mu::kPlistBroken},
  };
  for (const auto& c : cases) {
    write_file(t / "A.app/Contents/Info.plist", c.text);
    auto v = mu::plist(t / "A.app", c.key);
    EXPECT_EQ(v ? *v : v.error(), c.expected) << c.text;
  }
  // A missing file gives the same error as a malformed one, so callers cannot tell the two apart
  // by the text.
  fs::remove(t / "A.app/Contents/Info.plist");
  EXPECT_EQ(mu::plist(t / "A.app", "K").error(), mu::kPlistBroken);
}

// Stages a real application around the running test program, so that the CPU check can pass too.
// The fixture is built anew for each test, which lets a test change the folder in place.
class Sealed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto staged = packaging::stage({*support::process::own_executable(), "0.1.18", std::string(config::app_identifier),
                                    {{"icon.png", "png"}}},
                                   t.path());
    ASSERT_TRUE(staged) << staged.error();
    app = *staged;
  }
  TempDir t;
  fs::path app;
};

// Each case makes one change to a fresh copy, and all of them must end in the same error text.
TEST_F(Sealed, AnyChangeToTheFilesBreaksTheSeal) {
  // The untouched folder has to pass first, or the failures below would prove nothing.
  ASSERT_TRUE(mu::verify_seal(app));
  ASSERT_TRUE(mu::validate_app(app, "0.1.18"));
  const std::string icon = "Contents/Resources/icon.png";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  // The changed byte keeps the length of the file, so comparing sizes would not notice it. The
  // mode cases leave the content alone, and setuid sets a bit above the usual nine. Opening the
  // fifo to read it would wait for a writer, so it has to be recognised by its type. For the seal
  // itself one added space is enough.
  const Case cases[] = {
      {"changed byte", [&](const fs::path& a) { write_file(a / icon, "pnG"); }},
      {"added file", [&](const fs::path& a) { write_file(a / "Contents/extra", ""); }},
      {"removed file", [&](const fs::path& a) { fs::remove(a / icon); }},
      {"mode", [&](const fs::path& a) { fs::permissions(a / icon, fs::perms(0755)); }},
      {"setuid", [&](const fs::path& a) { ::chmod((a / icon).c_str(), 04644); }},
      {"link", [&](const fs::path& a) { fs::remove(a / icon), fs::create_symlink("/etc/passwd", a / icon); }},
      {"folder link", [&](const fs::path& a) { fs::create_directory_symlink("/etc", a / "Contents/etc"); }},
      {"fifo", [&](const fs::path& a) { ::mkfifo((a / "Contents/pipe").c_str(), 0644); }},
      {"seal edited", [&](const fs::path& a) { write_file(a / mu::kSealFile, read_file(a / mu::kSealFile) + " "); }},
      {"seal gone", [&](const fs::path& a) { fs::remove(a / mu::kSealFile); }},
  };
  for (const auto& c : cases) {
    TempDir copy;
    // Links are copied as links and not followed, so the copy has the same kinds of entries as the
    // original.
    fs::copy(app, copy / "A.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.change(copy / "A.app");
    auto r = mu::verify_seal(copy / "A.app");
    EXPECT_EQ(r ? std::string() : r.error(), mu::kSealBroken) << c.what;
  }
  // No application folder at all is a different error from a folder whose seal file is gone, which
  // is kSealBroken above.
  EXPECT_EQ(mu::verify_seal(t / "none.app").error(), mu::kSealUnavailable);
}

// Each step below breaks a later check as well or leaves it broken, so the error that comes back
// shows which check runs first.
TEST_F(Sealed, ValidationChecksIdentityThenSealThenCpu) {
  EXPECT_EQ(mu::validate_app(app, "0.1.19").error(), mu::kWrongIdentity);
  // This breaks the seal too, as Info.plist is a sealed file, yet the identity error is the one
  // reported.
  write_file(app / mu::kInfoPlist, packaging::info_plist("net.other", "0.1.18"));
  EXPECT_EQ(mu::validate_app(app, "0.1.18").error(), mu::kWrongIdentity);
  // Writing the same plist as at staging restores the sealed bytes, so the old seal holds again
  // without being rewritten.
  write_file(app / mu::kInfoPlist, packaging::info_plist(std::string(config::app_identifier), "0.1.18"));
  ASSERT_TRUE(mu::validate_app(app, "0.1.18"));
  write_file(app / "Contents/Resources/icon.png", "changed");
  EXPECT_EQ(mu::validate_app(app, "0.1.18").error(), mu::kSealBroken);
  // Resealed around a script in place of the program.
  write_file(app / kExe, "#!/bin/sh\n# a script, not a program\nexit 0\n");
  // The new seal also takes in the changed icon, which leaves the program as the one thing wrong.
  ASSERT_TRUE(packaging::write_seal(app));
  EXPECT_EQ(mu::validate_app(app, "0.1.18").error(), mu::kWrongCpu);
}

TEST(AppFolder, CpuCheckWantsThisBuildsElfProgram) {
  TempDir t;
  std::string own = read_file(*support::process::own_executable());
  ASSERT_TRUE(mu::check_cpu(*support::process::own_executable()));
  // Works on the first 64 bytes, the size of a 64-bit ELF header, and overwrites in place so that
  // the length stays 64. The other fields keep their good values, so each case has a single fault.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string copy = own.substr(0, 64);
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  // In an ELF header byte 4 is the class, byte 5 the byte order, bytes 16 and 17 the file type,
  // and bytes 18 and 19 the machine. Cutting at 19 bytes leaves half of the machine field, so the
  // answer is unreadable rather than wrong. Strings with a zero byte are given an explicit length,
  // since a plain literal would end at the zero.
  const Case cases[] = {
      {"other machine", patched(18, std::string("\x28\x00", 2)), mu::kWrongCpu},  // 32-bit ARM
      {"32-bit", patched(4, "\x01"), mu::kWrongCpu},
      {"big endian", patched(5, "\x02"), mu::kWrongCpu},
      {"object file", patched(16, std::string("\x01\x00", 2)), mu::kWrongCpu},
      {"64-bit Mach-O", std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8) + std::string(56, '\0'), mu::kWrongCpu},
      {"short", own.substr(0, 19), mu::kCpuUnreadable},
  };
  for (const auto& c : cases) {
    write_file(t / "exe", c.bytes);
    auto r = mu::check_cpu(t / "exe");
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.what;
  }
  EXPECT_EQ(mu::check_cpu(t / "missing").error(), mu::kCpuUnreadable);
}

}  // namespace
