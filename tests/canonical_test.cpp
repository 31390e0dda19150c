// Canonical bytes against strings written by hand, and the duplicate-key reading that
// the signed documents rely on.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iterator>
#include <limits>
#include <vector>

#include "support/canonical.hpp"
#include "support/json.hpp"

namespace {

using support::canonical::bytes;
namespace json = support::json;

std::string canon(std::string_view text) {
  auto v = json::parse_noting_duplicates(text);
  EXPECT_TRUE(v) << text;
  return v ? bytes(v->value) : std::string();
}

TEST(Canonical, GoldenBytes) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      // Nested objects sorted at every depth, arrays kept in order, white space dropped.
      {R"( { "b" : 1, "a" : { "d" : [ 3, { "z" : null, "y" : true } ], "c" : "x" } } )",
       R"({"a":{"c":"x","d":[3,{"y":true,"z":null}]},"b":1})"},
      // Byte order of UTF-8 keys: "B" < "a" < "ab" < "é" (0xC3 0xA9).
      {R"({"é":3,"ab":4,"a":2,"B":1})", R"({"B":1,"a":2,"ab":4,"é":3})"},
      // Fixed escapes; other controls as \u00xx in lowercase; '/', DEL and non-ASCII raw.
      {R"(["\u0001\u001f\t\n\"\\\/é\b\f\r\u007f\u001B"])",
       "[\"\\u0001\\u001f\\t\\n\\\"\\\\/\xc3\xa9\\b\\f\\r\x7f\\u001b\"]"},
      // \u escapes of non-ASCII are written as their UTF-8 bytes (U+00E9, U+1F600).
      {R"(["\u00e9\ud83d\ude00"])", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
      // Integers in plain decimal, the extremes included; literals as such.
      {R"([0,-5,18446744073709551615,-9223372036854775808,false,null,{}, []])",
       R"([0,-5,18446744073709551615,-9223372036854775808,false,null,{},[]])"},
      // A repeated key keeps its last value.
      {R"({"a":1,"b":{"x":1,"x":[2]},"a":3})", R"({"a":3,"b":{"x":[2]}})"},
      // Keys that need escaping sort by their raw bytes.
      {R"({"b":0,"\"":1,"\n":2})", R"({"\n":2,"\"":1,"b":0})"},
      // Long strings: escapes on either side of each eight-byte step, and a run of
      // non-ASCII bytes that needs none.
      {R"(["0123456\"89abcdef\\ghijklmnop\u0001rstuvwxyz\t","ééééééééé\n"])",
       "[\"0123456\\\"89abcdef\\\\ghijklmnop\\u0001rstuvwxyz\\t\",\"ééééééééé\\n\"]"},
      // Records side by side at one depth each sort their own keys.
      {R"([{"b":1,"a":{"y":0,"x":0}},{"d":3,"c":4},{"a":5}])", R"([{"a":{"x":0,"y":0},"b":1},{"c":4,"d":3},{"a":5}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.input), c.expected) << c.input;
}

double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// A float is written in the shorter of fixed and scientific notation, each with the
// fewest digits that read back to it; what is written reads back and writes again alike.
TEST(Canonical, FloatsInTheirShortestForm) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      // Integers held as floats.
      {56.0, "56"}, {-56.0, "-56"}, {100.0, "100"}, {1000.0, "1e3"}, {12000.0, "12000"}, {123456789012.0, "123456789012"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is no double
      {-9223372036854775808.0, "-9223372036854775808"}, {18446744073709551616.0, "18446744073709551616"},
      // Around the 1e21 and 1e-7 edges where other writers switch notation.
      {1e20, "1e20"}, {1e21, "1e21"}, {1e22, "1e22"}, {1e-6, "1e-6"}, {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"},
      {2.5e-5, "2.5e-5"}, {0.001, "1e-3"}, {0.01, "0.01"}, {1e100, "1e100"}, {1.23e-18, "1.23e-18"},
      // Fractions.
      {1.5, "1.5"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {0.1 + 0.2, "0.30000000000000004"},
      // Zero of either sign: -0 would read back as the integer 0.
      {0.0, "0"}, {-0.0, "0"},
      // The extremes, subnormals included.
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {from_bits(0x000fffffffffffff), "2.225073858507201e-308"},  // the largest subnormal
      {5e-324, "5e-324"}, {-5e-324, "-5e-324"},
      // Where RFC 8785's writer differs by design (an exponent's "+", fixed notation from
      // 1e-6 up to 1e21, trailing zeros in place of the exact digits), the shorter form.
      {from_bits(0x44b52d02c7e14af6), "1e23"}, {from_bits(0x444b1ae4d6e2ef50), "1e21"},
      {from_bits(0x3eb0c6f7a0b5ed8d), "1e-6"}, {from_bits(0x444b1ae4d6e2ef4e), "9.999999999999997e20"},
      {from_bits(0xbecbf647612f3696), "-3.3333333333333333e-6"}, {from_bits(0x4430000000000000), "295147905179352825856"},
  };
  // RFC 8785's number vectors (Appendix B) whose form is also the shortest.
  struct Vector {
    std::uint64_t bits;
    const char* expected;
  } vectors[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& v : vectors) all.push_back({from_bits(v.bits), v.expected});
  for (const auto& c : all) {
    std::string text = bytes(json::Value(c.value));
    EXPECT_EQ(text, c.expected) << std::setprecision(17) << c.value;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    EXPECT_EQ(canon(text), text);  // read back, written alike
  }
  // Through the reader, inside a document.
  EXPECT_EQ(canon(R"({"b":[56.0,1E-07,2.50e-5,-0.0,1e2,0.5e1],"a":1.0})"), R"({"a":1,"b":[56,1e-7,2.5e-5,0,100,5]})");
}

TEST(Canonical, DeepNestingDoesNotExhaustTheStack) {
  // Built in place: the reader refuses text this deep.
  constexpr int depth = 200000;
  json::Value deep = json::Value::array();
  json::Value* inner = &deep;
  for (int i = 1; i < depth; ++i) inner = &inner->emplace_back(json::Value::array());
  std::string text(depth, '[');
  text += std::string(depth, ']');
  EXPECT_EQ(bytes(deep), text);
}

TEST(JsonDuplicates, NotedWhereTheyOccur) {
  auto v = json::parse_noting_duplicates(R"({"a":1,"a":2,"x":[{"k":1},{"k/~":1,"k/~":2}]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->repeated.size(), 2u);
  EXPECT_TRUE(v->repeated_in(v->value));
  EXPECT_FALSE(v->repeated_in(v->value["x"][0]));
  EXPECT_TRUE(v->repeated_in(v->value["x"][1]));
  auto strict = json::parse(R"({"x":{"k":1,"k":2}})", json::Duplicates::Refuse);
  EXPECT_FALSE(strict);
  auto nested = json::parse_noting_duplicates(R"({"m/n":{"o~p":{"k":1,"k":2}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->repeated.size(), 1u);
  EXPECT_FALSE(nested->repeated_in(nested->value));
  EXPECT_FALSE(nested->repeated_in(nested->value["m/n"]));
  // Still known after the value holding it has moved.
  json::Value moved = std::move(nested->value["m/n"]);
  EXPECT_TRUE(nested->repeated_in(moved["o~p"]));
}

TEST(JsonDuplicates, TrailingContentRefused) {
  EXPECT_FALSE(json::parse_noting_duplicates(R"({"a":1} x)"));
  EXPECT_FALSE(json::parse_noting_duplicates(R"({"a":1}{})"));
  EXPECT_TRUE(json::parse_noting_duplicates(" {\"a\":1} \n\t"));
}

}  // namespace

namespace {

TEST(JsonDuplicates, LargeObjects) {
  // Past the size where keys get an index, a repeat is still found.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":99,\"k39\":100}";
  auto v = json::parse_noting_duplicates(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->repeated.size(), 1u);  // one object, however many of its keys repeat
  EXPECT_EQ(v->value["k3"], 99);
  EXPECT_EQ(v->value.size(), 40u);
  EXPECT_FALSE(json::parse(text, json::Duplicates::Refuse));
}

}  // namespace
