/*
 * Tests parse_cli_line, which reads one line of client output as a Ready, Error or Other event, or
 * as nothing. It also tests the compact JSON forms of events and string_field. The ready, error
 * and other helpers build the expected events. Every line is parsed twice, once as given and once
 * as an owned std::string copy, and both readings must match.
 */
#include "tavlin_desktop_core/cli_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;
using Event = tdc::CliEvent;

namespace {

// Leaving inspector out expects no string inspector in the line. An empty string is a different
// result, as the case with "inspector":"" shows.
Event ready(std::string url, std::string host, std::string target,
            std::optional<std::string> inspector = std::nullopt) {
  return Event{Event::Ready{std::move(url), std::move(host), std::move(target),
                            std::move(inspector)}};
}
Event error(std::string message) { return Event{Event::Error{std::move(message)}}; }
Event other(std::string line) { return Event{Event::Other{std::move(line)}}; }

// A line reads as nothing when it is blank once trimmed (trimming also removes no-break and
// ideographic spaces), is not a single whole JSON value, is not UTF-8, or holds a NUL anywhere.
TEST(ParseCliLine, LinesThatCarryNothing) {
  using namespace std::string_literals;
  const std::string lines[] = {
      "",
      " \t ",
      "\r\n",
      "\u00a0\u3000",
      "tunnel starting",
      R"({"status":"ready"} trailing)",
      R"({"status":"ready"}{"status":"ready"})",
      R"({"status":"ready")",
      "{\"status\":\"r\xff\"}",  // not UTF-8
      "[1,2,]",
      // A NUL is never JSON text, also where a reader would take it for the end of the input.
      R"({"status":"ready","url":"U"})" "\0garbage"s,
      "42\0junk"s,
      "{\"status\":\"ready\0\"}"s,
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(tdc::parse_cli_line(line), std::nullopt) << line;
    // Built from a std::string, the copy keeps the full length, embedded NULs included.
    EXPECT_EQ(tdc::parse_cli_line(std::string(line)), std::nullopt) << line;  // the reader's owned line
  }
}

// A line that is one JSON value gives an event. Status must be exactly the string "ready" or
// "error", with case and spaces counting, or else the trimmed text becomes Other. A non-string
// url, host or target reads as empty. An error takes message when it is a string and code
// otherwise, so {"message":3,"code":"E1"} gives "E1", while "message":"" gives "" and a non-string
// code also gives "".
TEST(ParseCliLine, Events) {
  struct Case {
    std::string line;
    Event expected;
  };
  const Case cases[] = {
      {R"({"status":"ready","url":"U","host":"H","target":"T"})", ready("U", "H", "T")},
      {"{\"status\":\"ready\",\"url\":\"U\"}\r\n", ready("U", "", "")},
      {R"({"status":"ready"})", ready("", "", "")},
      {R"({"status":"ready","url":5,"host":null,"target":["T"],"inspector":7})", ready("", "", "")},
      {R"({"status":"ready","inspector":""})", ready("", "", "", "")},
      {R"({"status":"ready","inspector":"http://127.0.0.1:4040","extra":{"a":[1]}})",
       ready("", "", "", "http://127.0.0.1:4040")},
      {R"({"status":"error"})", error("")},
      {R"({"status":"error","message":"boom","code":"E1"})", error("boom")},
      {R"({"status":"error","code":"E1"})", error("E1")},
      {R"({"status":"error","message":"","code":"E1"})", error("")},
      {R"({"status":"error","message":3,"code":"E1"})", error("E1")},
      {R"({"status":"error","message":null,"code":4})", error("")},
      // The last of two equal keys is the one read.
      {R"({"status":"ready","status":"error","message":"m"})", error("m")},
      {R"({"status":"ready","status":1})", other(R"({"status":"ready","status":1})")},
      {R"({"status":"READY"})", other(R"({"status":"READY"})")},
      {R"({"status":"Error"})", other(R"({"status":"Error"})")},
      {R"({"status":"ready "})", other(R"({"status":"ready "})")},
      {R"({"status":1})", other(R"({"status":1})")},
      {R"({"state":"ready"})", other(R"({"state":"ready"})")},
      {"{}", other("{}")},
      {"[1,2]", other("[1,2]")},
      {"42", other("42")},
      {R"("ready")", other(R"("ready")")},
      {"null", other("null")},
      // Escapes, non-ASCII text and numbers of any size.
      {R"({"status":"ready","url":"a\u0062\/c","host":"h\u00e9"})", ready("ab/c", "h\u00e9", "")},
      {"{\"status\":\"error\",\"message\":\"caf\u00e9 \u2014 down\"}", error("caf\u00e9 \u2014 down")},
      {R"({"status":"flood","n":123456789012345678901234567890,"e":1.5e308,"f":-0.0})",
       other(R"({"status":"flood","n":123456789012345678901234567890,"e":1.5e308,"f":-0.0})")},
      {R"({"status":"ready","nested":{"status":"error"},"url":"U"})", ready("U", "", "")},
      // Kept byte for byte as received, only the ends trimmed.
      {" \t{ \"status\" : \"connecting\",\"a\":1.50 }\u2028\n",
       other("{ \"status\" : \"connecting\",\"a\":1.50 }")},
  };
  for (const Case& c : cases) {
    const auto event = tdc::parse_cli_line(c.line);
    // ASSERT stops the test at the first line that fails to parse, so the empty optional is never
    // dereferenced below.
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(*event, c.expected) << c.line;
    EXPECT_EQ(tdc::parse_cli_line(std::string(c.line)), c.expected) << c.line;  // the reader's owned line
  }
}

// The Ready form always carries inspector, as null when absent, with keys in the order kind, url,
// host, target, inspector. The Error form escapes quotes and newlines inside the message.
TEST(CliEventJson, ReadyAndErrorForms) {
  EXPECT_EQ(tdc::compact_json(std::get<Event::Ready>(ready("U", "H", "T").value)),
            R"({"kind":"ready","url":"U","host":"H","target":"T","inspector":null})");
  EXPECT_EQ(tdc::compact_json(std::get<Event::Ready>(ready("U", "H", "T", "I").value)),
            R"({"kind":"ready","url":"U","host":"H","target":"T","inspector":"I"})");
  EXPECT_EQ(tdc::compact_json(Event::Error{"bad \"port\"\n"}),
            R"({"kind":"error","message":"bad \"port\"\n"})");
}

// Empty text comes back for a non-string value, a missing key, or a value that is not an object.
TEST(StringField, OnlyStringsOfObjects) {
  const auto value = nlohmann::json::parse(R"({"a":"x","b":1,"c":null})");
  EXPECT_EQ(tdc::string_field(value, "a"), "x");
  EXPECT_EQ(tdc::string_field(value, "b"), "");
  EXPECT_EQ(tdc::string_field(value, "missing"), "");
  EXPECT_EQ(tdc::string_field(nlohmann::json::parse(R"(["a"])"), "a"), "");
}

}  // namespace
