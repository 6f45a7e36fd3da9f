/*
 * Tests TunnelConfig, whose aggregate order is protocol, port, subdomain, domain, basic_auth,
 * inspect_port. to_cli_args turns a config into the client's argument list, read_tunnel_config
 * reads one from a JSON object or positional array with fixed error wording, and read_config_arg
 * takes one from a single key of a command's arguments, prefixing any error with the command and
 * key.
 */
#include "tavlin_desktop_core/tunnel_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tdc = tavlin_desktop_core;
using Json = nlohmann::ordered_json;
using Args = std::vector<std::string>;

namespace {

// An HTTP config on the given port with every optional field empty.
tdc::TunnelConfig http(std::uint16_t port) { return {tdc::Protocol::Http, port, {}, {}, {}, {}}; }

// TCP gives only protocol, port and --json. HTTP adds --domain when the trimmed domain is not
// blank, or else --subdomain when that is not blank. It then adds --basic-auth when that is not
// blank, then --inspect with inspect_port or 4040 when empty, and always ends with --json.
// Trimming also removes tabs, line breaks and Unicode spaces but keeps inner spaces.
TEST(ToCliArgs, BuildsTheClientArgumentVector) {
  struct Case {
    const char* what;
    tdc::TunnelConfig config;
    Args expected;
  };
  const std::string nbsp = "\u00a0";
  // An inspect port of 0 is written as 0 and not replaced by 4040, because only an empty optional
  // takes the default.
  const Case cases[] = {
      {"tcp ignores every option",
       {tdc::Protocol::Tcp, 22, "sub", "example.com", "u:p", 5050},
       {"tcp", "22", "--json"}},
      {"http, nothing else", http(3000), {"http", "3000", "--inspect", "4040", "--json"}},
      {"port and inspector port 0 are passed as 0",
       {tdc::Protocol::Http, 0, {}, {}, {}, 0},
       {"http", "0", "--inspect", "0", "--json"}},
      {"highest port", {tdc::Protocol::Http, 65535, {}, {}, {}, {}},
       {"http", "65535", "--inspect", "4040", "--json"}},
      {"subdomain trimmed, inspector port",
       {tdc::Protocol::Http, 8080, "  my app\t", {}, {}, 5050},
       {"http", "8080", "--subdomain", "my app", "--inspect", "5050", "--json"}},
      {"domain wins over subdomain",
       {tdc::Protocol::Http, 80, "sub", " example.com ", {}, {}},
       {"http", "80", "--domain", "example.com", "--inspect", "4040", "--json"}},
      {"blank domain does not hide subdomain",
       {tdc::Protocol::Http, 80, "sub", " \t ", {}, {}},
       {"http", "80", "--subdomain", "sub", "--inspect", "4040", "--json"}},
      {"blank subdomain (tabs, no-break and ideographic spaces) dropped",
       {tdc::Protocol::Http, 80, "\t" + nbsp + "\u3000\u2003", "", {}, {}},
       {"http", "80", "--inspect", "4040", "--json"}},
      {"basic auth trimmed, inner characters kept",
       {tdc::Protocol::Http, 80, {}, {}, "\n user : p a ss\r\n", {}},
       {"http", "80", "--basic-auth", "user : p a ss", "--inspect", "4040", "--json"}},
      {"blank basic auth dropped", {tdc::Protocol::Http, 80, {}, {}, "   ", {}},
       {"http", "80", "--inspect", "4040", "--json"}},
      {"everything",
       {tdc::Protocol::Http, 443, "s", "d", "a", 1},
       {"http", "443", "--domain", "d", "--basic-auth", "a", "--inspect", "1", "--json"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.config.to_cli_args(), c.expected) << c.what;
}

// Unknown keys are ignored and keys match case-sensitively, so "Port" is skipped. Null counts as
// absent for optional fields, and text is kept untrimmed. Protocol is either a string or a one-key
// map whose value is null. The array form takes two to six entries in aggregate order.
TEST(ReadTunnelConfig, AcceptsObjectsAndArrays) {
  struct Case {
    const char* json;
    tdc::TunnelConfig expected;
  };
  const Case cases[] = {
      {R"({"protocol":"http","port":0})", http(0)},
      {R"({"port":3000,"protocol":"http","extra":{"nested":[1,2]},"Port":"x"})", http(3000)},
      {R"({"protocol":"http","port":3000,"subdomain":null,"domain":null,"basic_auth":null,"inspect_port":null})",
       http(3000)},
      {R"({"protocol":"http","port":65535,"inspect_port":0})",
       {tdc::Protocol::Http, 65535, {}, {}, {}, 0}},
      // Texts are kept exactly as received, blanks included.
      {R"({"protocol":"http","port":1,"subdomain":" a ","domain":"","basic_auth":"x:y"})",
       {tdc::Protocol::Http, 1, " a ", "", "x:y", {}}},
      {R"({"protocol":{"tcp":null},"port":22})", {tdc::Protocol::Tcp, 22, {}, {}, {}, {}}},
      {R"(["http", 3000])", http(3000)},
      {R"(["tcp", 22, null, null, null, null])", {tdc::Protocol::Tcp, 22, {}, {}, {}, {}}},
      {R"(["http", 80, "s", "d", "a", 9])", {tdc::Protocol::Http, 80, "s", "d", "a", 9}},
      {R"(["http", 80, "s"])", {tdc::Protocol::Http, 80, "s", {}, {}, {}}},
      // The last of two equal keys is the one read.
      {R"({"protocol":"tcp","port":1,"port":2,"protocol":"http"})", http(2)},
  };
  for (const Case& c : cases) {
    const auto result = tdc::read_tunnel_config(Json::parse(c.json));
    ASSERT_TRUE(result.ok()) << c.json << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.json;
  }
}

TEST(ReadTunnelConfig, ReadsNumbersBuiltInCodeByValue) {
  // A request assembled in code holds its port as a signed integer.
  Json built = {{"protocol", "http"}, {"port", 3000}, {"inspect_port", 4040}};
  // This checks that the Json constructor stored the port as an integer and not a float.
  ASSERT_TRUE(built["port"].is_number_integer());
  const auto result = tdc::read_tunnel_config(built);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (tdc::TunnelConfig{tdc::Protocol::Http, 3000, {}, {}, {}, 4040}));
  // A signed integer built in code is range-checked by value, so -1 is refused as an invalid value
  // rather than as a wrong type.
  EXPECT_EQ(tdc::read_tunnel_config(Json{{"protocol", "http"}, {"port", -1}}).error(),
            "invalid value: integer `-1`, expected u16");
}

// Present keys are checked before missing required ones. In these cases basic_auth comes before
// port, and port before protocol, whatever their order in the text. A missing protocol is reported
// before a missing port.
TEST(ReadTunnelConfig, RejectsWithTheFirstFailureInKeyOrder) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // A float is refused by type even when it is whole, as 3e0 shows. 2^64 is past 64 bits and
  // prints as the nearest double. An array shorter than two gives the "6 elements" message and one
  // longer than six gives the "fewer elements" message, but a bad element is reported first, as
  // with ["udp"].
  const Case cases[] = {
      {"{}", "missing field `protocol`"},
      {R"({"port":3000})", "missing field `protocol`"},
      {R"({"protocol":"http"})", "missing field `port`"},
      // port is visited before protocol.
      {R"({"protocol":"udp","port":"x"})", "invalid type: string \"x\", expected u16"},
      // basic_auth before everything else.
      {R"({"protocol":"udp","port":"x","basic_auth":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"protocol":"udp","port":1})", "unknown variant `udp`, expected `http` or `tcp`"},
      {R"({"protocol":"HTTP","port":1})", "unknown variant `HTTP`, expected `http` or `tcp`"},
      {R"({"protocol":" http","port":1})", "unknown variant ` http`, expected `http` or `tcp`"},
      {R"({"protocol":null,"port":1})", "invalid type: null, expected string or map"},
      {R"({"protocol":true,"port":1})", "invalid type: boolean `true`, expected string or map"},
      {R"({"protocol":7,"port":1})", "invalid type: integer `7`, expected string or map"},
      {R"({"protocol":[],"port":1})", "invalid type: sequence, expected string or map"},
      {R"({"protocol":{},"port":1})", "invalid value: map, expected map with a single key"},
      {R"({"protocol":{"http":null,"tcp":null},"port":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"protocol":{"udp":null},"port":1})", "unknown variant `udp`, expected `http` or `tcp`"},
      {R"({"protocol":{"http":1},"port":1})", "invalid type: integer `1`, expected unit"},
      {R"({"protocol":{"tcp":"x"},"port":1})", "invalid type: string \"x\", expected unit"},
      {R"({"protocol":"http","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"protocol":"http","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"protocol":"http","port":80.5})", "invalid type: floating point `80.5`, expected u16"},
      {R"({"protocol":"http","port":3e0})", "invalid type: floating point `3.0`, expected u16"},
      {R"({"protocol":"http","port":1e21})",
       "invalid type: floating point `1000000000000000000000.0`, expected u16"},
      // Beyond 64 bits a JSON integer is read as floating point.
      {R"({"protocol":"http","port":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u16"},
      {R"({"protocol":"http","port":"3000"})", "invalid type: string \"3000\", expected u16"},
      {R"({"protocol":"http","port":null})", "invalid type: null, expected u16"},
      {R"({"protocol":"http","port":{}})", "invalid type: map, expected u16"},
      {R"({"protocol":"http","port":1,"inspect_port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"protocol":"http","port":1,"inspect_port":"1"})",
       "invalid type: string \"1\", expected u16"},
      {R"({"protocol":"http","port":1,"subdomain":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"protocol":"http","port":1,"domain":[1]})", "invalid type: sequence, expected a string"},
      // A NUL would cut the client's argument short: refused by the field's name.
      {R"({"protocol":"http","port":1,"subdomain":"ab\u0000--json"})",
       "`subdomain` must not contain a NUL character"},
      {R"({"protocol":"tcp","port":1,"domain":"\u0000"})", "`domain` must not contain a NUL character"},
      {R"(["http", 1, null, null, "user:pa\u0000ss"])", "`basic_auth` must not contain a NUL character"},
      {"[]", "invalid length 0, expected struct TunnelConfig with 6 elements"},
      {R"(["http"])", "invalid length 1, expected struct TunnelConfig with 6 elements"},
      {R"(["udp"])", "unknown variant `udp`, expected `http` or `tcp`"},
      {R"(["http", 1, null, null, null, null, null])",
       "invalid length 7, expected fewer elements in array"},
      {R"(["http", 1, null, null, null, "x", null])", "invalid type: string \"x\", expected u16"},
      {R"([80, "http"])", "invalid type: integer `80`, expected string or map"},
      {"null", "invalid type: null, expected struct TunnelConfig"},
      {R"("http")", "invalid type: string \"http\", expected struct TunnelConfig"},
      {"5", "invalid type: integer `5`, expected struct TunnelConfig"},
      {"true", "invalid type: boolean `true`, expected struct TunnelConfig"},
  };
  for (const Case& c : cases) {
    const auto result = tdc::read_tunnel_config(Json::parse(c.json));
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error(), c.reason) << c.json;
  }
}

// Args that are not an object, such as [1], and args that lack the key both give "missing required
// key". A bytes payload gets its own message. Every reason is prefixed with the command and key.
// Keys other than the named one are ignored, as the good call shows.
TEST(ReadConfigArg, WrapsEveryReasonInTheCommandMessage) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "invalid args `config` for command `start_tunnel`: command start_tunnel missing "
             "required key config"},
      {"[1]", "invalid args `config` for command `start_tunnel`: command start_tunnel missing "
              "required key config"},
      {R"({"config":null})",
       "invalid args `config` for command `start_tunnel`: invalid type: null, expected struct "
       "TunnelConfig"},
      {R"({"config":{"protocol":"http"}})",
       "invalid args `config` for command `start_tunnel`: missing field `port`"},
  };
  for (const Case& c : cases) {
    const auto result = tdc::read_config_arg("start_tunnel", "config", Json::parse(c.args));
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_EQ(result.error(), c.message) << c.args;
  }

  const auto bytes = tdc::read_config_arg("start_tunnel", "config", tdc::BytesPayload{});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(),
            "invalid args `config` for command `start_tunnel`: command start_tunnel expected a "
            "value for key config but the IPC call used a bytes payload");

  const auto good = tdc::read_config_arg(
      "start_tunnel", "config",
      Json::parse(R"({"config":{"protocol":"tcp","port":22},"other":1})"));
  ASSERT_TRUE(good.ok()) << good.error();
  // The TCP config read back gives the three-entry argument list.
  EXPECT_EQ(good->to_cli_args(), (Args{"tcp", "22", "--json"}));
}

}  // namespace
