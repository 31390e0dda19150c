/*
 * Serves stored byte objects through a fake backend's GET route, with scripted faults, pauses,
 * holds and byte ranges. The setters and the route share one State, which the route reads anew on
 * each request, so a test can change the script before or after serve(). A request copies what it
 * needs under the mutex, then builds its reply unlocked. Replies point into the stored buffers
 * instead of copying them.
 */
#include "support/backend/objects.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "support/crypto.hpp"

namespace testing_support {

struct ObjectStore::State {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::string>> objects;
  struct Script {
    std::deque<ObjectFault> faults;
    // Keeps the last queued fault in place, so it repeats; those before it are still used once.
    bool forever = false;
  };
  std::map<std::string, Script> scripts;
  std::map<std::string, std::chrono::milliseconds> delays;  // "" = every object
  std::map<std::string, std::shared_ptr<Hold>> holds;
  bool ignore_ranges = false;
  std::size_t in_flight = 0;
  std::size_t peak = 0;
};

namespace {

// "bytes=a-b" as our client sends it; b past the end is clamped as servers do.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& header, std::size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  auto dash = header.find('-', kPrefix.size());
  if (dash == std::string::npos) return std::nullopt;
  try {
    // stoull throws on an empty number, so "bytes=-5" and "bytes=5-" both end in the catch and
    // count as unparsable.
    std::size_t first = std::stoull(header.substr(kPrefix.size(), dash - kPrefix.size()));
    std::size_t last = std::stoull(header.substr(dash + 1));
    // An empty object fails here for every range, which keeps size - 1 below from wrapping.
    if (first > last || first >= size) return std::nullopt;
    // For 10 bytes, "bytes=4-99" gives {4, 9}; both ends are inclusive.
    return std::pair{first, std::min(last, size - 1)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Counts the reply as in flight until the fake has let go of it.
std::shared_ptr<const void> in_flight_token(const std::shared_ptr<ObjectStore::State>& state) {
  {
    std::lock_guard lock(state->mu);
    state->peak = std::max(state->peak, ++state->in_flight);
  }
  // A shared_ptr runs its custom deleter even for a null pointer, so the last copy to go lowers
  // the count. The deleter locks mu, so a token must not be dropped while mu is held.
  return std::shared_ptr<const void>(nullptr, [state](const void*) {
    std::lock_guard lock(state->mu);
    --state->in_flight;
  });
}

}  // namespace

ObjectStore::ObjectStore() : state_(std::make_shared<State>()) {}

std::string ObjectStore::add(std::string bytes) {
  std::string sha = support::crypto::sha256_hex(bytes);
  add_as(sha, std::move(bytes));
  return sha;
}

void ObjectStore::add_as(const std::string& sha256, std::string bytes) {
  std::lock_guard lock(state_->mu);
  // Replacing an object leaves replies under way on the old buffer, which they co-own.
  state_->objects[sha256] = std::make_shared<const std::string>(std::move(bytes));
}

void ObjectStore::fail_next(const std::string& sha256, std::vector<ObjectFault> faults, bool forever) {
  std::lock_guard lock(state_->mu);
  auto& script = state_->scripts[sha256];
  // Replaces whatever was still queued; an empty list ends the faults.
  script.faults.assign(faults.begin(), faults.end());
  script.forever = forever;
}

void ObjectStore::ignore_ranges(bool on) {
  std::lock_guard lock(state_->mu);
  state_->ignore_ranges = on;
}

void ObjectStore::hold(const std::string& sha256, std::shared_ptr<Hold> hold) {
  std::lock_guard lock(state_->mu);
  state_->holds[sha256] = std::move(hold);
}

void ObjectStore::delay(const std::string& sha256, std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mu);
  state_->delays[sha256] = pause;
}

std::size_t ObjectStore::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

std::size_t ObjectStore::peak_in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

void ObjectStore::serve(FakeBackend& fake) {
  // Captures the shared state, not `this`, so the route stays usable after the store is gone.
  fake.route("GET", kObjectRoute, [state = state_](const RecordedRequest& request, const std::smatch& match) {
    const std::string sha = match[1].str();
    std::shared_ptr<const std::string> object;
    std::optional<ObjectFault> fault;
    std::chrono::milliseconds pause{0};
    std::shared_ptr<Hold> held;
    bool whole = false;
    {
      std::lock_guard lock(state->mu);
      auto it = state->objects.find(sha);
      // Returns before the script is touched: an unknown object uses up no fault and is not
      // counted in flight.
      if (it == state->objects.end()) return Reply::json(404, R"({"error":"not found"})");
      object = it->second;
      auto& script = state->scripts[sha];
      if (!script.faults.empty()) {
        fault = script.faults.front();
        // With faults {A, B} and forever, the first request gets A and all later ones B; without
        // it, the third is served normally.
        if (!script.forever || script.faults.size() > 1) script.faults.pop_front();
      }
      if (auto d = state->delays.find(sha); d != state->delays.end()) pause = d->second;
      else if (auto all = state->delays.find(""); all != state->delays.end()) pause = all->second;
      if (auto h = state->holds.find(sha); h != state->holds.end()) held = h->second;
      whole = state->ignore_ranges;
    }

    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.delay = pause;
    reply.hold = held;
    // Must come after the block above, since the token locks the same mutex. Time spent paused or
    // held counts as in flight.
    reply.lifetime = in_flight_token(state);
    using Kind = ObjectFault::Kind;
    if (fault && fault->kind == Kind::Status) {
      reply.status = fault->status;
      return reply;
    }
    reply.source = object;
    const std::string range = request.header("Range");
    auto span = range.empty() ? std::nullopt : parse_range(range, object->size());
    if (!range.empty() && !span && !whole && !(fault && fault->kind == Kind::IgnoreRange)) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(object->size()));
      return reply;
    }
    // Whole-object replies leave here, so the faults in the switch below shape only 206 replies.
    if (!span || whole || (fault && fault->kind == Kind::IgnoreRange)) {
      reply.status = 200;
      reply.source_length = object->size();
      return reply;
    }

    auto [first, last] = *span;
    reply.status = 206;
    reply.source_offset = first;
    reply.source_length = last - first + 1;
    // Built from the requested span before faults apply, so Extra and Short leave a header that
    // disagrees with the body.
    std::string content_range =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(object->size());
    if (fault) {
      switch (fault->kind) {
        case Kind::ContentRange: content_range = fault->value; break;
        case Kind::Drop: reply.cut_after = std::min(fault->bytes, reply.source_length); break;
        case Kind::Extra:
          reply.chunked = true;
          // For "bytes=10-19" of 100 bytes, Extra 5 sends 15 bytes from offset 10. The cap stops
          // at the object's end, so a range reaching it gains nothing.
          reply.source_length = std::min(reply.source_length + fault->bytes, object->size() - first);
          break;
        case Kind::Short:
          reply.chunked = true;
          // The min keeps the unsigned length from wrapping: Short 50 on a 10-byte span sends 0
          // bytes.
          reply.source_length -= std::min(fault->bytes, reply.source_length);
          break;
        case Kind::Length: reply.declared_length = fault->bytes; break;
        default: break;
      }
    }
    // A ContentRange fault with an empty value leaves the header out.
    if (!content_range.empty()) reply.headers.emplace_back("Content-Range", content_range);
    return reply;
  });
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Xorshift never leaves a zero state, so the added 1 keeps seed 0 from yielding only zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::size_t i = 0; i < size; i += 8) {
    // xorshift64: cheap, and no two neighbouring blocks alike
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Shifts take the low byte first on any host, so a seed gives the same bytes everywhere. For
    // size 10, the second block writes just 2.
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

}  // namespace testing_support
