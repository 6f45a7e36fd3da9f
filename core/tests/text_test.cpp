/*
 * Tests the text helpers that turn numbers and JSON values into readable text.
 */
#include "tavlin_desktop_core/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace tdc = tavlin_desktop_core;

namespace {

// Decimals are written without exponents, with .0 on whole values and the sign of -0.0 kept, and
// strtod must give back the exact double. For example, the largest double prints as 17 digits
// followed by 292 zeros.
TEST(FormatFloat, PlainShortestDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {80.5, "80.5"},
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1.5e-10, "0.00000000015"},
      {1e21, "1000000000000000000000.0"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tdc::format_float(c.value), c.text);
    EXPECT_EQ(std::strtod(tdc::format_float(c.value).c_str(), nullptr), c.value);
  }
}

TEST(DescribeValue, ReceivedKinds) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"80.5", "floating point `80.5`"},
      {"1E2", "floating point `100.0`"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("\t\n\r\u0000\u0001\u001f\u007f\u0085'é")", "string \"\\t\\n\\r\\0\\u{1}\\u{1f}\\u{7f}\\u{85}'é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tdc::describe_value(nlohmann::ordered_json::parse(c.json)), c.text) << c.json;
  }
}

TEST(CompactJson, NeverThrowsOnBadUtf8) {
  // An invalid byte comes out as the replacement character instead of raising an exception.
  EXPECT_EQ(tdc::compact_json(nlohmann::ordered_json{{"a", "x\xff"}}), "{\"a\":\"x\xef\xbf\xbd\"}");
}

}  // namespace
