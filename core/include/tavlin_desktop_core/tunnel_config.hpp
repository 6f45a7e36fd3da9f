#pragma once
// The tunnel request, its reading from a command call's JSON and the client's argument vector.
// Pure functions of their inputs; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlin_base/result.hpp"

namespace tavlin_desktop_core {

enum class Protocol { Http, Tcp };

struct TunnelConfig {
  Protocol protocol = Protocol::Http;
  std::uint16_t port = 0;
  std::optional<std::string> subdomain;
  std::optional<std::string> domain;
  std::optional<std::string> basic_auth;
  std::optional<std::uint16_t> inspect_port;

  // The command-line client's arguments, without the program name:
  // "http"|"tcp", port, [--domain D | --subdomain S], [--basic-auth A], [--inspect P], "--json".
  std::vector<std::string> to_cli_args() const;

  bool operator==(const TunnelConfig&) const = default;
};

// Reads a request from a JSON object (fields by key) or array (fields by position). On failure
// the text is the bare reason, e.g. "missing field `port`" or
// "invalid type: string \"x\", expected u16"; any other kind of value gives
// "invalid type: <kind>, expected struct TunnelConfig".
tavlin_base::Result<TunnelConfig> read_tunnel_config(const nlohmann::ordered_json& value);

// A call whose arguments came as raw bytes instead of JSON.
struct BytesPayload {};

// Reads argument `key` of command `command` from the call's arguments (normally a JSON object of
// named arguments). On failure the text is the whole command error:
// "invalid args `config` for command `start_tunnel`: <reason>", the reason being
// "command start_tunnel missing required key config" for an absent key (or arguments that are not
// an object), "command start_tunnel expected a value for key config but the IPC call used a bytes
// payload" for a bytes payload, else the reason of read_tunnel_config.
tavlin_base::Result<TunnelConfig> read_config_arg(std::string_view command, std::string_view key,
                                     const nlohmann::ordered_json& args);
tavlin_base::Result<TunnelConfig> read_config_arg(std::string_view command, std::string_view key,
                                     BytesPayload args);

// The pieces of a command-argument error, for other arguments read by the command layer.
// "invalid args `KEY` for command `NAME`: REASON"
std::string invalid_args_message(std::string_view command, std::string_view key,
                                 std::string_view reason);
// "command NAME missing required key KEY"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command NAME expected a value for key KEY but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);

}  // namespace tavlin_desktop_core
