// The shared helpers that many modules lean on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>

#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/json_reader.hpp"
#include "support/large_pages.hpp"
#include "support/pool.hpp"
#include "support/uuid.hpp"
#include "support/temp_dir.hpp"
#include "update/cache.hpp"
#include "update/manifest.hpp"

namespace {
namespace json = support::json;

// The two sides of one rule: the text must be exactly one JSON value with nothing but white space
// around it. "[1] [2]" begins well and still fails, because a good start does not make the rest
// acceptable.
TEST(Json, ParseIsStrictAboutTheWholeText) {
  EXPECT_TRUE(json::parse(" [1, {\"a\": null}] \n"));
  for (const char* bad : {"", "   ", "[1] [2]", "{\"a\":1,}", "nul", "{\"a\":1}x", "'a'"})
    EXPECT_FALSE(json::parse(bad)) << bad;
}

TEST(Json, HostileShapesAreRefusedOrReadWithoutBlowingUp) {
  // Builds `depth` openings, a 1, then `depth` closings with the sibling placed before each. Depth
  // 2 with the object pieces gives {"a":{"a":1,"b":2},"b":2}, so after the inner value ends a
  // parser still has a key to read at every level on the way out.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close, std::string_view sibling) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) (text += sibling) += close;
    return text;
  };
  // The third entry is read again by index after the loop, so the accepted objects case has to
  // keep its place; a refused text there would make `value()` throw.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"arrays at the limit", nested(json::kMaxDepth, "[", "]", ""), true},
      {"arrays past the limit", nested(json::kMaxDepth + 1, "[", "]", ""), false},
      {"objects with siblings at the limit", nested(json::kMaxDepth, "{\"a\":", "}", ",\"b\":2"), true},
      {"objects with siblings past the limit", nested(json::kMaxDepth + 1, "{\"a\":", "}", ",\"b\":2"), false},
      {"deep objects with siblings", nested(200000, "{\"a\":", "}", ",\"b\":2"), false},
      {"an unterminated array", std::string(16 << 20, '['), false},
      {"a byte-order mark", "\xEF\xBB\xBF{}", false},
      {"a byte-order mark after white space", " \xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.text).has_value(), c.valid) << c.name;
    // The second entry point must draw the depth limit at the same place, so each case goes
    // through both.
    EXPECT_EQ(json::parse_noting_duplicates(c.text).has_value(), c.valid) << c.name;
  }
  // What is accepted at the limit copies, compares and writes back as it was read.
  auto deep = json::parse(cases[2].text).value();
  json::Value copy = deep;
  EXPECT_EQ(copy, deep);
  // Equal bytes can be expected because `nested` writes no white space and the keys come back in
  // the order they were read.
  EXPECT_EQ(json::dump(copy), cases[2].text);
}

TEST(Json, ErrorsQuoteOnlyAShortPrefixOfTheInput) {
  const std::string huge(10 << 20, 'x');
  // Three ways for the 10 MiB run to end up in an error: a string broken by a raw control byte
  // after it, a key given twice, and a bare word where a value is due.
  const std::string texts[] = {"\"" + huge + "\u0001\"", "{\"" + huge + "\":1,\"" + huge + "\":2}", "[" + huge + "]"};
  for (const auto& text : texts) {
    auto r = json::parse(text);
    ASSERT_FALSE(r);
    // The message printed on failure is cut as well, so a failing run does not put megabytes into
    // the log.
    EXPECT_LT(r.error().size(), 400u) << r.error().substr(0, 400);
  }
  const json::Field name[] = {{"name"}};
  // The object's one key is the huge text itself, so a refusal that names the key has to shorten
  // it.
  auto unknown = json::fields(json::Value{{huge, 1}}, {"Rec", name});
  ASSERT_FALSE(unknown);
  EXPECT_LT(unknown.error().size(), 400u);
  EXPECT_LT(json::describe(json::Value(huge)).size(), 100u);
  // A short value is quoted whole after its type; the cut applies to long ones, as the line before
  // shows.
  EXPECT_EQ(json::describe(json::Value("short")), "string \"short\"");
}

// The pull reader accepts exactly what `parse` accepts, and decodes strings alike.
TEST(JsonReader, AgreesWithParse) {
  using Event = json::Reader::Event;
  // Pulls events until the reader says End or Error, the only two ways out of the loop. The mark
  // is refused unless asked otherwise, since `parse` refuses it too and the two verdicts are
  // compared below.
  auto read_all = [](std::string_view text, json::Reader::Bom bom = json::Reader::Bom::Refuse) {
    json::Reader in(text, bom);
    for (;;) {
      Event e = in.next();
      if (e == Event::End) return true;
      if (e == Event::Error) return false;
    }
  };
  // Texts holding a NUL are built with an explicit length, since a std::string made from a plain
  // literal stops at the first NUL. The literal with \x1f is split before the 9 because a hex
  // escape would otherwise swallow that digit.
  const std::string texts[] = {
      "", " ", "null", " [1, {\"a\": null}] \n", "[1] [2]", "{\"a\":1,}", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}",
      "[1 2]", "{1:2}", "{\"a\":1 \"b\":2}", "[[[]],{}]", "tru", "nulls", "truex", "[1]x", "'a'", "\t\r\n1\t\r\n",
      "\f1", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}",
      // numbers
      "0", "-0", "01", "-", "-a", "1.", ".5", "1.5", "1e", "1e+", "1E-2", "+1", "1e400", "-1e400", "1e-400",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "0x1",
      // strings, around the eight-byte steps of the quick scan
      "\"\"", "\"abc", "\"a\\\"", "\"1234567\"", "\"12345678\"", "\"123456789\"", "\"1234567\x01\"",
      "\"12345678\x1f" "9\"", "\"\\u0000\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\ud83dx\"",
      "\"\xC3\xA9 caf\xC3\xA9 1234567\"", "\"1234567\xC3\xA9\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xE2\x82\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\\n\xAC\"", "\"\\n\xC3\xA9\"", std::string("\"a\0b\"", 5),
      std::string("[1]\0", 4), std::string("[1] \0x", 6), std::string("[1,\0]", 5), "{\"\xC3\xA9\":[true,false,null,-1.5e3]}",
  };
  for (const std::string& text : texts) {
    auto parsed = json::parse(text);
    // The verdict of `parse` is the expected value, so a text added to the list needs no result
    // written beside it.
    EXPECT_EQ(read_all(text), parsed.has_value()) << text;
    if (parsed && parsed->is_string()) {
      // A fresh reader, because `read_all` ran its own to the end. The decoded text is taken right
      // after the String event it belongs to.
      json::Reader in(text);
      ASSERT_EQ(in.next(), Event::String) << text;
      EXPECT_EQ(in.text(), parsed->get<std::string>()) << text;
    }
  }
  // The asset index has always skipped a leading byte-order mark; nothing else does.
  EXPECT_TRUE(read_all("\xEF\xBB\xBF{}", json::Reader::Bom::Skip));
  // Skipping applies to the very first bytes: after a space the mark is refused even in this mode,
  // and two of its three bytes, on the next line, are no mark at all.
  EXPECT_FALSE(read_all(" \xEF\xBB\xBF{}", json::Reader::Bom::Skip));
  EXPECT_FALSE(read_all("\xEF\xBB{}", json::Reader::Bom::Skip));

  // Number kinds, as `parse` types them.
  struct Number {
    const char* text;
    Event kind;
  } numbers[] = {{"0", Event::Unsigned}, {"18446744073709551615", Event::Unsigned}, {"-0", Event::Signed},
                 {"-9223372036854775808", Event::Signed}, {"-9223372036854775809", Event::Float},
                 {"18446744073709551616", Event::Float}, {"1.0", Event::Float}, {"1e2", Event::Float}};
  // Whole numbers from 0 to 2^64-1 are Unsigned; those with a minus sign, -0 included, are Signed
  // down to -2^63; one step past either end becomes Float. A fraction or an exponent also makes a
  // Float, however whole the value: 1e2 is one.
  for (const auto& n : numbers) {
    json::Reader in(n.text);
    EXPECT_EQ(in.next(), n.kind) << n.text;
    EXPECT_EQ(in.next(), Event::End) << n.text;
  }
  json::Reader big("18446744073709551615");
  big.next();
  // This value needs all 64 bits. A double holds 53, so a reading that passed through one could
  // not come back equal.
  EXPECT_EQ(big.number(), UINT64_MAX);
}

// Only white space may follow a value: a NUL byte ends nothing, for every reader of
// JSON records, the tree reader, the pull reader and the fast paths built on it.
TEST(Json, NothingFollowsTheValueNotEvenANulByte) {
  using Event = json::Reader::Event;
  // Makes a reader for one mark setting. `bom` is captured by value because the returned function
  // is called long after this call has ended.
  auto pull = [](json::Reader::Bom bom) {
    return [bom](std::string_view text) {
      json::Reader in(text, bom);
      for (Event e = in.next();; e = in.next()) {
        if (e == Event::End) return true;
        if (e == Event::Error) return false;
      }
    };
  };
  const std::string object = R"({"a":1})";
  const std::string index = R"({"records":{}})";
  const std::string envelope = R"({"manifest":{"a":1},"signature":"s"})";
  const std::string plain_envelope =
      R"({"manifest":{"schemaVersion":1,"version":"alpha-1","sequence":1,"platform":"p","minecraftVersion":"m",)"
      R"("neoForgeVersion":"n","files":[{"path":"a","size":1,"sha256":"x","url":"u","mode":"managed"}]},)"
      R"("signature":"s"})";
  struct Reader {
    const char* name;
    // A reference, so the strings above must outlive the table.
    const std::string& good;
    std::function<bool(std::string_view)> reads;
  } readers[] = {
      {"parse", object, [](std::string_view t) { return json::parse(t).has_value(); }},
      {"parse, last key wins", object,
       [](std::string_view t) { return json::parse(t, json::Duplicates::LastWins).has_value(); }},
      {"parse noting duplicates", object, [](std::string_view t) { return json::parse_noting_duplicates(t).has_value(); }},
      {"pull reader", object, pull(json::Reader::Bom::Refuse)},
      {"pull reader skipping a mark", object, pull(json::Reader::Bom::Skip)},
      {"envelope", envelope, [](std::string_view t) { return update::read_envelope(t).has_value(); }},
      {"envelope, fast path", plain_envelope, [](std::string_view t) { return update::read_signed(t).has_value(); }},
      {"asset index", index, [](std::string_view t) { return update::cache::read_index(t).has_value(); }},
  };
  using namespace std::string_literals;
  // The s suffix takes the length from the literal, so "\0"s is one byte long. Without it these
  // tails would be cut at the NUL, some to nothing, and the text before them would rightly be
  // accepted.
  const std::string after[] = {"\0"s, "\0{\"b\":"s, " \0"s, "\0 "s, "\n\0\n"s, "\0\0"s, " x"s};
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string& good = r.good;
    // Each reader must first take its text alone; otherwise the refusals below could come from the
    // text and not from the tail.
    EXPECT_TRUE(r.reads(good));
    EXPECT_TRUE(r.reads(good + " \n\t"));
    for (const auto& tail : after) EXPECT_FALSE(r.reads(good + tail)) << testing::PrintToString(tail);
  }
}

TEST(Json, DuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(json::parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(json::parse(R"({"x":[{"a":1,"a":2}]})"));
  // Refusing is the default; a caller has to ask for the last value to win, and then `a` reads 2,
  // not 1.
  auto last = json::parse(R"({"a":1,"b":0,"a":2})", json::Duplicates::LastWins);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
  // Keys clash only inside one object, and here the inner `a` belongs to a different object than
  // the outer one.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1}})"));
}

TEST(Json, NumbersKeepTheirKind) {
  EXPECT_TRUE(json::parse("7")->is_number_unsigned());
  EXPECT_TRUE(json::parse("-7")->is_number_integer());
  EXPECT_TRUE(json::parse("7.0")->is_number_float());
  EXPECT_TRUE(json::parse("7e0")->is_number_float());
  // The target type sets the range: 255 fits eight bits, 256 and -1 do not. The kind counts too,
  // so 1.0 is refused although its value is whole.
  EXPECT_EQ(json::as_uint<std::uint8_t>(*json::parse("255")).value(), 255);
  EXPECT_FALSE(json::as_uint<std::uint8_t>(*json::parse("256")));
  EXPECT_FALSE(json::as_uint<std::uint8_t>(*json::parse("-1")));
  EXPECT_FALSE(json::as_uint<std::uint8_t>(*json::parse("1.0")));
}

TEST(Json, DumpIsCompactAndReplacesBrokenText) {
  json::Value v = json::Value::object();
  v["b"] = "тест";
  // The byte FF never occurs in UTF-8. The dump writes U+FFFD, the bytes EF BF BD, in its place
  // instead of failing, and keeps `b` before `a` as they were inserted.
  v["a"] = std::string("x\xff", 2);
  EXPECT_EQ(json::dump(v), "{\"b\":\"тест\",\"a\":\"x\xef\xbf\xbd\"}");
}

TEST(Files, WriteAllWritesEverythingOrSaysWhyNot) {
  int pipe_fds[2];
  // Non-blocking, because nothing ever drains this pipe: a blocking write of the large text below
  // would wait for good once the pipe was full.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  // The read end is never used but must stay open, since writing to a pipe without a reader fails
  // with a broken pipe instead of filling it.
  support::Fd reader(pipe_fds[0]), writer(pipe_fds[1]);
  std::size_t written = 0;
  ASSERT_TRUE(support::files::write_all(writer.fd, "abc", &written));
  EXPECT_EQ(written, 3u);
  // More than a full pipe takes: a short count, then the write that cannot go on fails.
  const std::string big(1 << 20, 'x');
  auto full = support::files::write_all(writer.fd, big, &written);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), std::errc::resource_unavailable_try_again);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  // On Linux every write to this device fails with "no space left", which gives a disk-full error
  // without filling a disk. The count is left out here, so that argument is optional.
  support::Fd device(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(device.fd, 0);
  EXPECT_EQ(support::files::write_all(device.fd, "x").error(), std::errc::no_space_on_device);
}

TEST(Files, HoldsComparesWithoutReadingIntoMemory) {
  testing_support::TempDir dir;
  const std::string bytes = std::string(300000, 'a') + "end";  // past one read block
  testing_support::write_file(dir / "f", bytes);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::string late = bytes;
  // Index 299999 is the last `a`, just before "end". The sizes match and everything earlier is
  // equal, so only comparing the later bytes can find the difference.
  late[299999] = 'b';
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
    // Three outcomes: the same, different, or an error when the path could not be compared at all.
    // A different length is an answer, not an error.
    std::expected<bool, std::errc> holds;
  } cases[] = {
      {"same bytes", "f", bytes, true},
      {"one byte differs in the second block", "f", late, false},
      {"shorter", "f", bytes.substr(1), false},
      {"longer", "f", bytes + "x", false},
      {"missing", "none", bytes, std::unexpected(std::errc::no_such_file_or_directory)},
      {"a folder", "folder", bytes, std::unexpected(std::errc::invalid_argument)},
      {"a link, refused", "link", bytes, std::unexpected(std::errc::too_many_symbolic_link_levels)},
  };
  for (const auto& c : cases) {
    auto r = support::files::holds(dir / c.file, c.expected, support::files::Links::Refuse);
    // This asks whether the case expects an answer at all; the expected answer itself is
    // `*c.holds`, which may well be false.
    if (c.holds) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.holds) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.holds.error()) << c.name;
    }
  }
}

// Blocks come in order and whole, each no longer than asked; a false answer stops the
// reading, and a file over its cap gives no block at all.
TEST(Files, ReadBlocksInOrder) {
  testing_support::TempDir dir;
  const std::string bytes = std::string(300000, 'a') + "end";
  testing_support::write_file(dir / "f", bytes);
  using support::files::Links;
  struct Case {
    const char* name;
    std::size_t block, stop_after;  // blocks wanted before the false answer; 0 for all
    std::size_t seen;
  } cases[] = {
      {"blocks shorter than the file", 65536, 0, 5},
      {"one block the whole file", 1 << 20, 0, 1},
      {"stopped after the second", 4096, 2, 2},
  };
  // The file has 300003 bytes. Blocks of 65536 give four full ones, 262144 bytes, and a fifth of
  // 37859; a block of 1 MiB takes everything at once.
  for (const auto& c : cases) {
    std::string got;
    std::size_t seen = 0;
    auto read = support::files::read_blocks(dir / "f", support::files::kDefaultCap, Links::Refuse, c.block,
                                            [&](std::string_view block) {
                                              EXPECT_LE(block.size(), c.block) << c.name;
                                              got += block;
                                              // `seen` is at least 1 when compared, so a
                                              // `stop_after` of 0 never matches and the reading
                                              // runs to the end. With 2 the second block answers
                                              // false, and the call must still report success.
                                              return ++seen != c.stop_after;
                                            });
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_TRUE(got == bytes.substr(0, got.size())) << c.name;
    if (c.stop_after == 0) {
      EXPECT_EQ(got.size(), bytes.size()) << c.name;
    }
  }
  // The cap is 300002, one byte less than the file, so the refusal has to come before the first
  // block is handed over.
  EXPECT_EQ(support::files::read_blocks(dir / "f", bytes.size() - 1, Links::Refuse, 4096,
                                        [](std::string_view) {
                                          ADD_FAILURE() << "a file over its cap gives no block";
                                          return true;
                                        })
                .error(),
            std::errc::file_too_large);
}

// The look-ahead gives pages back while its scan threads still write just above them.
TEST(LargeRoom, GivesBackOnlyWholePagesBelowTheMark) {
  constexpr std::size_t kLarge = 2u << 20;
  support::LargeRoom room(5 * kLarge + 123);
  ASSERT_NE(room.data(), nullptr);
  ASSERT_GE(room.size(), 5 * kLarge + 123);
  // Fills the room with a byte other than zero, so that a page given back too early and read again
  // as zeros would show.
  std::memset(room.data(), 0x5a, room.size());
  for (std::size_t mark : {kLarge - 1, kLarge + 4096, 3 * kLarge - 8}) {
    room.release_below(mark);
    // The mark rounded down to a whole 2 MiB page: the first mark gives 0, so nothing may go; the
    // second gives one page, and the third, 8 bytes short of three pages, gives two. Everything
    // from there up must be intact.
    const std::size_t given_back = mark / kLarge * kLarge;
    // A step just under 4096 touches every 4 KiB page, each time at another offset. It can miss
    // the end, so the last byte is checked separately.
    for (std::size_t at = given_back; at < room.size(); at += 4093)
      ASSERT_EQ(room.data()[at], std::byte{0x5a}) << "mark " << mark << ", byte " << at;
    ASSERT_EQ(room.data()[room.size() - 1], std::byte{0x5a});
  }
  room.release_below(kLarge);  // below what went back already: nothing happens
  EXPECT_EQ(room.data()[2 * kLarge], std::byte{0x5a});
}

TEST(Uuid, Version4TextAndParse) {
  // The 4 that opens the third group is the version, and 8, 9, a or b opening the fourth is the
  // variant; v4 must write both, in lower case.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = support::uuid::v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
    auto bytes = support::uuid::parse(id);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(support::uuid::format(*bytes), id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The third group starts with D, not 4: `parse` checks the form, not the version, and takes
  // upper case. It wants the dashed form, so bare digits and braces are refused next.
  EXPECT_TRUE(support::uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  for (const char* bad : {"", "6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964f",
                          "6f9619ff-8b86-d011-b42d-00c04fc964fg", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"})
    EXPECT_FALSE(support::uuid::parse(bad)) << bad;
  // The other usual spellings, where a form of the page may send any of them.
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  for (const char* spelling : {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff",
                               "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
    auto bytes = support::uuid::parse_any(spelling);
    ASSERT_TRUE(bytes) << spelling;
    EXPECT_EQ(support::uuid::format(*bytes), canonical);
  }
  // Spellings do not mix: braces and the urn prefix need the dashed form inside, bare digits must
  // number exactly 32, and a closing brace needs its opening one.
  for (const char* bad : {"6f9619ff8b86d011b42d00c04fc964f", "6f9619ff-8b86d011b42d00c04fc964ff0",
                          "{6f9619ff8b86d011b42d00c04fc964ff}", "urn:uuid:6f9619ff8b86d011b42d00c04fc964ff",
                          "6f9619ff-8b86-d011-b42d-00c04fc964ff}", "x6f9619ff-8b86-d011-b42d-00c04fc964ff"})
    EXPECT_FALSE(support::uuid::parse_any(bad)) << bad;
}

// Jobs that wait for each other must all get a thread: a fixed small pool would hang.
TEST(Pool, BlockingJobsDoNotStarveEachOther) {
  constexpr int kJobs = 24;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  {
    // Declared after the mutex, the condition variable and the counters that the jobs capture by
    // reference, so the pool is destroyed before them.
    support::Pool pool("test");
    for (int i = 0; i < kJobs; ++i)
      pool.post([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Waiting releases the mutex, which lets the other jobs arrive. The time limit turns a
        // pool that is too small into a failure instead of a hang.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kJobs; });
        // A job counts only if all 24 had arrived by the time it woke. With eight threads, say,
        // the first sixteen jobs would time out uncounted and the total would be 8.
        if (arrived == kJobs) ++finished;
      });
    pool.wait_idle();
  }
  EXPECT_EQ(finished.load(), kJobs);
}

TEST(Pool, AJobNoWorkerCanRunIsRefused) {
  bool ran = false;
  {
    support::Pool none("test", 0);
    // With room for no worker the job could never run, so `post` says false and does not keep it.
    // The pool of one below shows that a single worker is enough for true.
    EXPECT_FALSE(none.post([&] { ran = true; }));
  }  // nothing left queued: the pool ends at once
  EXPECT_FALSE(ran);
  support::Pool one("test", 1);
  EXPECT_TRUE(one.post([&] { ran = true; }));
  // `ran` is a plain bool written on the worker's thread, so it is read only after the pool has
  // gone idle.
  one.wait_idle();
  EXPECT_TRUE(ran);
}

TEST(Pool, AThrowingJobDoesNotTakeTheWorkerDown) {
  std::atomic<int> ran{0};
  // With one worker the second job has no other thread to fall back on: the count reaches 1 only
  // if the pool survives the throw. An exception that left the thread's function would end the
  // whole process, and `wait_idle` must count the failed job as done.
  support::Pool pool("test", 1);
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
