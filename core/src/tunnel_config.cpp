/*
 * Reads a TunnelConfig from a JSON value given in an IPC call's args, and turns it into
 * command-line arguments. read_config_arg finds the value under a key, and read_tunnel_config
 * accepts it as an array of up to six elements or as an object. Both forms go through read_field,
 * so each field is checked the same way in either. Every failure is wrapped by
 * invalid_args_message with the command and key. to_cli_args then builds the argument list from
 * the fields that count.
 */
#include "tavlin_desktop_core/tunnel_config.hpp"

#include <array>
#include <cstdint>

#include "tavlin_desktop_core/text.hpp"

namespace tavlin_desktop_core {
namespace {

using Json = nlohmann::ordered_json;

// A field counts when it is present and not blank.
std::optional<std::string_view> counting(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  const std::string_view trimmed = trim(*field);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The message describes the offending value itself: a port of 80.5 gives invalid type: floating
// point `80.5`, expected u16.
tavlin_base::Error invalid_type(const Json& value, std::string_view expected) {
  return tavlin_base::fail("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

tavlin_base::Error unknown_variant(std::string_view variant) {
  return tavlin_base::fail("unknown variant `" + std::string(variant) + "`, expected `http` or `tcp`");
}

// Accepts "http" or "tcp" as a string, or a map with one key that names the variant and holds
// null. {"tcp": 1} fails with invalid type: integer `1`, expected unit. {} and maps with two keys
// fail on their size before any key is looked at.
tavlin_base::Result<Protocol> read_protocol(const Json& value) {
  auto variant = [](std::string_view name) -> std::optional<Protocol> {
    if (name == "http") return Protocol::Http;
    if (name == "tcp") return Protocol::Tcp;
    return std::nullopt;
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto p = variant(name)) return *p;
    return unknown_variant(name);
  }
  if (value.is_object()) {
    // The externally tagged form of a unit variant: {"tcp": null}.
    if (value.size() != 1) return tavlin_base::fail("invalid value: map, expected map with a single key");
    const auto item = value.items().begin();
    const auto p = variant(item.key());
    if (!p) return unknown_variant(item.key());
    if (!item.value().is_null()) return invalid_type(item.value(), "unit");
    return *p;
  }
  return invalid_type(value, "string or map");
}

// 70000 fails with invalid value: integer `70000`, expected u16. Only a negative signed integer
// reaches the second branch, for example -1. Strings, floats and other kinds fail as invalid
// types.
tavlin_base::Result<std::uint16_t> read_u16(const Json& value) {
  // A value built in code may hold a non-negative number as signed; only its value counts.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const auto n = value.get<std::uint64_t>();
    if (n > 65535) return tavlin_base::fail("invalid value: integer `" + std::to_string(n) + "`, expected u16");
    return static_cast<std::uint16_t>(n);
  }
  if (value.is_number_integer()) {
    return tavlin_base::fail("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                "`, expected u16");
  }
  return invalid_type(value, "u16");
}

// null means the field was given without a value and reads as an empty optional.
tavlin_base::Result<std::optional<std::uint16_t>> read_optional_u16(const Json& value) {
  if (value.is_null()) return std::optional<std::uint16_t>{};
  tavlin_base::Result<std::uint16_t> n = read_u16(value);
  if (!n) return tavlin_base::fail(n.error());
  return std::optional<std::uint16_t>{*n};
}

// `name` is the field's: a NUL cannot travel in a command-line argument (it would cut the text
// short there), so such a text is refused by name rather than passed on shortened.
tavlin_base::Result<std::optional<std::string>> read_optional_text(const Json& value, std::string_view name) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return invalid_type(value, "a string");
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    // Appended: GCC 12 at -O3 misreads `"`" + std::string&&` as an overlapping copy.
    std::string message = "`";
    message.append(name).append("` must not contain a NUL character");
    return tavlin_base::fail(std::move(message));
  }
  return std::optional<std::string>{text};
}

// Reads one field by its declaration index (0 protocol, 1 port, 2 subdomain, 3 domain,
// 4 basic_auth, 5 inspect_port).
tavlin_base::Result<void> read_field(TunnelConfig& config, std::size_t index, const Json& value) {
  switch (index) {
    case 0: return tavlin_base::assign(config.protocol, read_protocol(value));
    case 1: return tavlin_base::assign(config.port, read_u16(value));
    case 2: return tavlin_base::assign(config.subdomain, read_optional_text(value, "subdomain"));
    case 3: return tavlin_base::assign(config.domain, read_optional_text(value, "domain"));
    case 4: return tavlin_base::assign(config.basic_auth, read_optional_text(value, "basic_auth"));
    default: return tavlin_base::assign(config.inspect_port, read_optional_u16(value));
  }
}

// Also the largest array length accepted.
constexpr std::size_t field_count = 6;

// Elements map to fields by position, so only trailing fields can be left out, and an array
// shorter than two lacks protocol or port and fails. ["http", 8080] reads those two fields and
// leaves the other four at their defaults. When an array is longer than six, all six fields are
// read first, so a bad element is reported before the length.
tavlin_base::Result<TunnelConfig> read_from_array(const Json& array) {
  TunnelConfig config;
  const std::size_t size = array.size();
  for (std::size_t i = 0; i < field_count; ++i) {
    if (i == size) {
      if (i < 2) {
        return tavlin_base::fail("invalid length " + std::to_string(size) +
                    ", expected struct TunnelConfig with 6 elements");
      }
      return config;
    }
    if (tavlin_base::Result<void> r = read_field(config, i, array[i]); !r) return tavlin_base::fail(r.error());
  }
  if (size > field_count) {
    return tavlin_base::fail("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  }
  return config;
}

tavlin_base::Result<TunnelConfig> read_from_object(const Json& object) {
  // Keys are visited in ascending byte order; undeclared keys are skipped whatever they hold, so
  // only the declared ones matter, in this order.
  struct Key {
    std::string_view name;
    std::size_t index;
  };
  static constexpr std::array<Key, field_count> keys{{{"basic_auth", 4},
                                                      {"domain", 3},
                                                      {"inspect_port", 5},
                                                      {"port", 1},
                                                      {"protocol", 0},
                                                      {"subdomain", 2}}};
  TunnelConfig config;
  bool seen_protocol = false;
  bool seen_port = false;
  // {"protocol": "ftp", "port": "x"} fails on port, since port sorts before protocol. A field that
  // is present but invalid is also reported before any missing one.
  for (const Key& key : keys) {
    const auto it = object.find(key.name);
    if (it == object.end()) continue;
    if (tavlin_base::Result<void> r = read_field(config, key.index, *it); !r) return tavlin_base::fail(r.error());
    // Only protocol and port are required; the other four keep their defaults when absent.
    seen_protocol = seen_protocol || key.index == 0;
    seen_port = seen_port || key.index == 1;
  }
  if (!seen_protocol) return tavlin_base::fail("missing field `protocol`");
  if (!seen_port) return tavlin_base::fail("missing field `port`");
  return config;
}

}  // namespace

// Nine entries are reserved, the most an http config yields: protocol, port, one address pair, the
// basic-auth pair, the inspect pair and --json. For http, a domain that counts wins over
// subdomain, and the inspect port defaults to 4040. A tcp config gets only protocol, port and
// --json, whatever else is set. http, 3000 with subdomain "app" gives http 3000 --subdomain app
// --inspect 4040 --json.
std::vector<std::string> TunnelConfig::to_cli_args() const {
  std::vector<std::string> args;
  args.reserve(9);
  args.emplace_back(protocol == Protocol::Http ? "http" : "tcp");
  args.push_back(std::to_string(port));
  if (protocol == Protocol::Http) {
    if (const auto d = counting(domain)) {
      args.emplace_back("--domain");
      args.emplace_back(*d);
    } else if (const auto s = counting(subdomain)) {
      args.emplace_back("--subdomain");
      args.emplace_back(*s);
    }
    if (const auto a = counting(basic_auth)) {
      args.emplace_back("--basic-auth");
      args.emplace_back(*a);
    }
    args.emplace_back("--inspect");
    args.push_back(std::to_string(inspect_port.value_or(4040)));
  }
  args.emplace_back("--json");
  return args;
}

// Any other kind fails; a string "x" gives invalid type: string "x", expected struct TunnelConfig.
tavlin_base::Result<TunnelConfig> read_tunnel_config(const nlohmann::ordered_json& value) {
  if (value.is_array()) return read_from_array(value);
  if (value.is_object()) return read_from_object(value);
  return invalid_type(value, "struct TunnelConfig");
}

// Args that are not an object are reported the same way as a missing key. A config error for
// command open and key config reads: invalid args `config` for command `open`: missing field
// `port`.
tavlin_base::Result<TunnelConfig> read_config_arg(std::string_view command, std::string_view key,
                                     const nlohmann::ordered_json& args) {
  if (!args.is_object()) return tavlin_base::fail(invalid_args_message(command, key, missing_key_reason(command, key)));
  const auto it = args.find(key);
  if (it == args.end()) return tavlin_base::fail(invalid_args_message(command, key, missing_key_reason(command, key)));
  tavlin_base::Result<TunnelConfig> config = read_tunnel_config(*it);
  if (!config) return tavlin_base::fail(invalid_args_message(command, key, config.error()));
  return config;
}

// A bytes payload never holds a config, so this overload always fails, naming the command and key.
tavlin_base::Result<TunnelConfig> read_config_arg(std::string_view command, std::string_view key,
                                     BytesPayload) {
  return tavlin_base::fail(invalid_args_message(command, key, bytes_payload_reason(command, key)));
}

std::string invalid_args_message(std::string_view command, std::string_view key,
                                 std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

// Unlike invalid_args_message, these reasons name the command and key without backticks.
std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return out;
}

}  // namespace tavlin_desktop_core
