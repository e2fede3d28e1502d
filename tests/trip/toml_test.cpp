// The trip files' TOML reader: what it accepts, and that every malformed document is
// answered with an error naming its line, never a crash or a silent misreading.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/trip/toml.h"

using sim::toml::Error;
using sim::toml::parse;
using sim::toml::Value;

TEST(Toml, ReadsTheTripShapes) {
  Value doc = parse(R"(# a trip
duration = "6h"   # trailing comment
seed = 42
ratio = -1.5e3
big = 1_000_000
flag = true
hex = 0xff

[card]
image = 'cards\raw.img'
"quoted key" = "tab\there \u00e9"

[sensors]
acceleration_g = [ 0.0,
                   -0.25,  # comments inside arrays
                   1.0, ]
site.name = "depot"

[[events]]
at = 10
kind = "usb"

[[events]]
at = "1h"
kind = "free_fall"
params = { height_m = 1.5, soft = false }
)");
  EXPECT_EQ(doc.find("duration")->as_string(), "6h");
  EXPECT_EQ(doc.find("seed")->as_integer(), 42);
  EXPECT_DOUBLE_EQ(doc.find("ratio")->as_number(), -1500.0);
  EXPECT_EQ(doc.find("big")->as_integer(), 1000000);
  EXPECT_TRUE(doc.find("flag")->as_bool());
  EXPECT_EQ(doc.find("hex")->as_integer(), 255);
  const Value *card = doc.find("card");
  ASSERT_TRUE(card && card->is_table());
  EXPECT_EQ(card->find("image")->as_string(), "cards\\raw.img");  // literal: no escapes
  EXPECT_EQ(card->find("quoted key")->as_string(), "tab\there \xc3\xa9");
  const auto &acc = doc.find("sensors")->find("acceleration_g")->as_array();
  ASSERT_EQ(acc.size(), 3u);
  EXPECT_DOUBLE_EQ(acc[1].as_number(), -0.25);
  EXPECT_EQ(doc.find("sensors")->find("site")->find("name")->as_string(), "depot");
  const auto &events = doc.find("events")->as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find("kind")->as_string(), "usb");
  EXPECT_EQ(events[0].line(), 19);
  EXPECT_EQ(events[1].find("params")->find("height_m")->as_number(), 1.5);
  EXPECT_FALSE(events[1].find("params")->find("soft")->as_bool());
}

TEST(Toml, SubTablesOfArrayElementsAndCrlf) {
  Value doc = parse("[[events]]\r\nkind = \"a\"\r\n[events.more]\r\nx = 1\r\n[[events]]\r\nkind = \"b\"\r\n");
  const auto &ev = doc.find("events")->as_array();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].find("more")->find("x")->as_integer(), 1);
  EXPECT_EQ(ev[1].find("more"), nullptr);
}

TEST(Toml, BadInputIsAnErrorWithItsPlace) {
  struct Case {
    const char *legend;
    const char *text;
    const char *message;  // part of the error text, place included
  };
  const Case cases[] = {
      {"missing equals", "a 1\n", "x:1:3: expected '=' after key 'a'"},
      {"missing value", "a =\n", "x:1:4: expected a value"},
      {"unterminated string", "a = \"abc\n", "x:1:9: unterminated string"},
      {"unterminated literal", "a = 'abc", "unterminated string"},
      {"unknown escape", "a = \"\\q\"", "unknown escape '\\q'"},
      {"bad unicode escape", "a = \"\\u12G4\"", "bad \\u escape"},
      {"surrogate escape", "a = \"\\uD800\"", "not a Unicode scalar value"},
      {"duplicate key", "a = 1\nb = 2\na = 3\n", "x:3:1: key 'a' is defined twice"},
      {"table twice", "[t]\n[t]\n", "x:2:4: table 't' is defined twice"},
      {"key then table", "t = 1\n[t]\n", "'t' is already defined as an integer"},
      {"array then array of tables", "e = [1]\n[[e]]\n", "'e' is already an array, not an array of tables"},
      {"extend inline table", "t = {a = 1}\n[t.b]\n", "was written inline"},
      {"garbage after value", "a = 1 2\n", "x:1:7: unexpected '2' after value"},
      {"unterminated array", "a = [1, 2\n", "unterminated array"},
      {"missing comma in array", "a = [1 2]\n", "expected ',' or ']' in array"},
      {"multi-line string", "a = \"\"\"x\"\"\"\n", "multi-line strings are not supported"},
      {"date", "a = 1979-05-27\n", "'1979-05-27' is not a valid value"},
      {"bare word", "a = yes\n", "'yes' is not a valid value"},
      {"leading zero", "a = 012\n", "leading zeros"},
      {"dangling point", "a = 1.\n", "digits on both sides"},
      {"misplaced underscore", "a = 1__0\n", "misplaced '_'"},
      {"integer overflow", "a = 99999999999999999999\n", "out of range"},
      {"header not closed", "[t\n", "expected ']'"},
      {"empty key", "= 1\n", "where a key belongs"},
      {"control character", "a = \"\x01\"\n", "control character"},
      {"inline table over lines", "a = {\nb = 1}\n", "inline table must stay on one line"},
      {"nesting bomb", nullptr, "nested too deeply"},
  };
  for (const Case &c : cases) {
    std::string text = c.text ? c.text : "a = " + std::string(100000, '[');
    try {
      parse(text, "x");
      ADD_FAILURE() << c.legend << ": accepted";
    } catch (const Error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.legend << ": got \"" << e.what() << "\"";
    }
  }
}
