/*
 * Tests how command arguments are read from an invocation's body and the texts of their failures,
 * each wrapped as "invalid args `key` for command `name`: " plus the reason.
 */
#include <gtest/gtest.h>

#include "tavlin_shell/command.hpp"

using namespace tavlin_shell;

namespace {
// Only the body varies; the name is always resize_to.
Invocation call(std::variant<Json, Bytes> body) { return {"resize_to", std::move(body), "main", "", true}; }
}  // namespace

TEST(ArgumentReading, FailuresCarryTheWholeInvalidArgsText) {
  struct Case {
    std::variant<Json, Bytes> body;
    std::string text;
  };
  const std::string prefix = "invalid args `height` for command `resize_to`: ";
  // Keys match case-sensitively, an array body has no keys, and a bytes body cannot supply a keyed
  // value.
  const Case cases[] = {
      {Json::object(), prefix + "command resize_to missing required key height"},
      {Json{{"Height", 1}}, prefix + "command resize_to missing required key height"},
      {Json::array({300}), prefix + "command resize_to missing required key height"},
      {Bytes{1, 2}, prefix + "command resize_to expected a value for key height but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto value = arg_value(call(c.body), "height");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.text);
  }
}

// A key present with null is handed to the reader rather than treated as missing, so the reader's
// own reason appears after the prefix.
TEST(ArgumentReading, NullIsHandedToTheReaderWhoseReasonIsWrapped) {
  auto reader = [](const Json& value) -> tavlin_base::Result<double> {
    if (!value.is_number()) return tavlin_base::fail("invalid type: " + value.dump() + ", expected f64");
    return value.get<double>();
  };
  auto from_null = read_arg<double>(call(Json{{"height", nullptr}}), "height", reader);
  ASSERT_FALSE(from_null);
  EXPECT_EQ(from_null.error(), "invalid args `height` for command `resize_to`: invalid type: null, expected f64");
  auto read = read_arg<double>(call(Json{{"height", 637.5}}), "height", reader);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 637.5);
}

TEST(ArgumentReading, NotFoundText) { EXPECT_EQ(command_not_found("Login"), "Command Login not found"); }
