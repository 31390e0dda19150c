// The new version's confirmation: which job folders it accepts, what it checks again,
// and the `ready` file it leaves for the waiting helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "build_settings.hpp"
#include "self_update/files.hpp"
#include "self_update/ready.hpp"
#include "support/process.hpp"
#include "support/launcher_release.hpp"
#include "support/release_factory.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using namespace testing_support;

// The installer is 1000 bytes long, so the manifest carries "size":1000, the text that the "bad
// signature" case looks for and alters.
json::Value manifest_of(const std::string& version, std::uint64_t sequence) {
  return make_launcher_release(api_origin(), version, sequence, std::string(1000, 'i')).manifest;
}

// Member order matters here: members are initialised from top to bottom, so scope has to be in
// place before updater asks root() for its folder.
struct World {
  TempDir home;
  HomeScope scope{home.path()};
  fs::path updater = *self_update::root();
  fs::path job = updater / "job-0b7c3d2e-5a1f-4c1e-9d3a-1f2e3d4c5b6a";
  json::Value manifest = manifest_of(std::string(config::version), 3);
  std::string target = support::process::own_executable()->string();

  // Signs the manifest as it stands at the call. A case that edits the manifest first gets a valid
  // signature over the wrong content, while changing job.json afterwards breaks the signature.
  void write_job() {
    fs::create_directories(job);
    self_update::Job record{{manifest, sign_update_manifest(manifest)}, target, 1, std::string(64, 'e')};
    write_file(job / "job.json", self_update::write_job(record));
  }
};

TEST(UpdateReady, WithoutTheSwitchNothingIsTouched) {
  TempDir home;
  HomeScope scope(home.path());
  std::vector<std::string> args = {"--other"};
  EXPECT_TRUE(self_update::launcher_update_ready(args));
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST(UpdateReady, ChecksTheJobBeforeWritingReady) {
  struct Case {
    std::string name;
    std::function<std::string(World&)> prepare;  // the switch's value
    std::string expected;                        // empty: confirmed
  };
  auto job_path = [](World& w) {
    w.write_job();
    return w.job.string();
  };
  std::vector<Case> cases = {
      {"confirmed", job_path, ""},
      {"confirmed through another spelling", [&](World& w) {
         w.write_job();
         // The doubled slash, the dot and the trailing slash still name the same folder, so
         // comparing raw text would wrongly refuse it.
         return w.updater.string() + "//./" + w.job.filename().string() + "/";
       }, ""},
      {"not approved", [&](World& w) {
         // The edit is signed with the rest and the job is still confirmed: approval is not a
         // condition at this stage.
         w.manifest["approved"] = false;
         return job_path(w);
       }, ""},
      {"empty path", [](World&) { return std::string(); }, self_update::kBadJobFolder},
      {"the root itself", [](World& w) { return w.updater.string(); }, self_update::kBadJobFolder},
      {"outside the root", [](World& w) {
         // The job is complete and signed, so its place is the sole reason for the refusal.
         w.job = w.home / "job-elsewhere";
         w.write_job();
         return w.job.string();
       }, self_update::kBadJobFolder},
      {"below a job folder", [](World& w) {
         // The folder has the job prefix and lies under the root, but its parent is another job
         // folder; it has to sit directly in the root.
         w.job = w.job / "job-inner";
         w.write_job();
         return w.job.string();
       }, self_update::kBadJobFolder},
      {"no job.json", [](World& w) {
         fs::create_directories(w.job);
         return w.job.string();
       }, self_update::kNoJobRecord},
      {"not a job", [](World& w) {
         fs::create_directories(w.job);
         write_file(w.job / "job.json", "{\"envelope\":1}");
         return w.job.string();
       }, self_update::kBadJobRecord},
      {"array manifest", [&](World& w) {
         json::Value array = json::Value::array();
         // Keeps the values and drops the keys. The array is signed afresh, so the refusal comes
         // from its shape and not from the signature.
         for (const auto& [k, v] : w.manifest.items()) array.push_back(v);
         w.manifest = array;
         return job_path(w);
       }, self_update::kBadRunningVersion},
      {"receipt moved on", [&](World& w) {
         // The receipt's sequence 4 is past the job's 3, so confirming this job would go
         // backwards.
         write_file(w.updater / "receipt.json", "{\"sequence\":4,\"version\":\"0.1.18\"}");
         return job_path(w);
       }, self_update::kUnsafeUpdate},
      {"bad signature", [&](World& w) {
         w.write_job();
         std::string text = read_file(w.job / "job.json");
         // Both texts are 11 characters long, so the record stays well-formed JSON and just the
         // signed size differs.
         text.replace(text.find("\"size\":1000"), 11, "\"size\":1001");
         write_file(w.job / "job.json", text);
         return w.job.string();
       }, self_update::kSignatureFailed},
      {"another target", [&](World& w) {
         // The signature covers the manifest alone, so it still holds; the mismatch is with the
         // path of the running executable.
         w.target = "/Apps/other/tindervalley-launcher";
         return job_path(w);
       }, self_update::kVersionMismatch},
      {"another version", [&](World& w) {
         w.manifest = manifest_of("0.1.18", 3);
         return job_path(w);
       }, self_update::kVersionMismatch},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so no receipt or job folder carries over to the next.
    World w;
    std::vector<std::string> args = {"--x", std::string(self_update::kReadySwitch) + c.prepare(w)};
    auto got = self_update::launcher_update_ready(args);
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(read_file(w.job / "ready"), config::version) << c.name;
      // Once more: the same text again.
      ASSERT_TRUE(self_update::launcher_update_ready(args)) << c.name;
      EXPECT_EQ(read_file(w.job / "ready"), config::version) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
      // A refusal must leave no ready file, since the helper would take one as confirmation.
      EXPECT_FALSE(fs::exists(w.job / "ready")) << c.name;
    }
  }
}

}  // namespace
