// Content objects under /releases/objects/<sha256>, served as the backend serves them:
// "Range: bytes=a-b" gets 206 with "Content-Range: bytes a-b/size", a request without
// a range gets 200 with the whole object. Faults are queued per object and used up one
// request at a time; bodies are slices of the stored object, never copies.
//
//   ObjectStore objects;
//   objects.serve(fake);                       // before fake.listen_http(...)
//   auto sha = objects.add(bytes);
//   objects.fail_next(sha, {ObjectFault::drop(512 * 1024)});
//   ... objects.peak_in_flight() ...
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/backend/fake_backend.hpp"

namespace testing_support {

inline constexpr const char* kObjectRoute = "/releases/objects/([0-9a-f]{64})";

struct ObjectFault {
  enum class Kind {
    None,          // served as asked (a good reply between faults)
    IgnoreRange,   // 200 with the whole object
    ContentRange,  // 206 with `value` as Content-Range ("" = no header)
    Drop,          // the range's head and `bytes` of its body, then the connection closes
    Extra,         // no declared length; the range and `bytes` more of the object
    Short,         // no declared length; the range less `bytes`, ended cleanly
    Length,        // Content-Length `bytes`, whatever the range
    Status,        // `status` with an empty body
  };
  Kind kind = Kind::Status;
  std::size_t bytes = 0;
  std::string value;
  int status = 0;

  static ObjectFault none() { return make(Kind::None); }
  static ObjectFault ignore_range() { return make(Kind::IgnoreRange); }
  static ObjectFault content_range(std::string v) { return make(Kind::ContentRange, 0, std::move(v)); }
  static ObjectFault drop(std::size_t after) { return make(Kind::Drop, after); }
  static ObjectFault extra(std::size_t bytes) { return make(Kind::Extra, bytes); }
  static ObjectFault short_by(std::size_t bytes) { return make(Kind::Short, bytes); }
  static ObjectFault length(std::size_t declared) { return make(Kind::Length, declared); }
  static ObjectFault http(int status) { return make(Kind::Status, 0, {}, status); }

 private:
  static ObjectFault make(Kind kind, std::size_t bytes = 0, std::string value = {}, int status = 0) {
    ObjectFault f;
    f.kind = kind;
    f.bytes = bytes;
    f.value = std::move(value);
    f.status = status;
    return f;
  }
};

class ObjectStore {
 public:
  ObjectStore();

  // Stores `bytes` under their SHA-256, which it returns.
  std::string add(std::string bytes);
  // Stores `bytes` under a digest that is not theirs (a corrupt object).
  void add_as(const std::string& sha256, std::string bytes);
  // The object route on `fake`.
  void serve(FakeBackend& fake);

  // Faults for the next requests of one object, in order; `forever` repeats the last.
  void fail_next(const std::string& sha256, std::vector<ObjectFault> faults, bool forever = false);
  // Every reply of every object is 200 with the whole object.
  void ignore_ranges(bool on);
  // A pause before the head of every reply of one object ("" = all objects).
  void delay(const std::string& sha256, std::chrono::milliseconds pause);
  // Replies of one object wait for the test to release `hold`.
  void hold(const std::string& sha256, std::shared_ptr<Hold> hold);

  // Object replies being sent at once: now, and the most seen so far.
  std::size_t in_flight() const;
  std::size_t peak_in_flight() const;

  struct State;  // shared with the route, which may outlive the store

 private:
  std::shared_ptr<State> state_;
};

// Bytes that differ from one position to the next, the same for the same seed.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

}  // namespace testing_support
