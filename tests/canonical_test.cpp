// Canonical bytes against strings written by hand, and the duplicate-key reading that
// the signed documents rely on.
#include <gtest/gtest.h>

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

TEST(Canonical, FloatsUseShortestRoundTrip) {
  EXPECT_EQ(canon("[1.5,0.1,1e2]"), "[1.5,0.1,100.0]");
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
