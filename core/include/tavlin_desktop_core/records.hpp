#pragma once
// The account service's reply records. Reading takes a whole reply body; writing gives the
// normalised record (every declared key, in declaration order, none as null).
// Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlin_base/result.hpp"

namespace tavlin_desktop_core {

struct Team {
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> plan;
  bool operator==(const Team&) const = default;
};

struct MeResponse {
  std::string email;
  std::optional<std::string> name;
  std::optional<Team> current_team;
  std::vector<std::string> abilities;
  bool operator==(const MeResponse&) const = default;
};

struct TunnelSummary {
  std::string id;
  std::string host;
  std::string url;
  std::string target;
  std::string protocol;
  std::string started_at;
  bool operator==(const TunnelSummary&) const = default;
};

struct TunnelsResponse {
  std::vector<TunnelSummary> tunnels;
  bool operator==(const TunnelsResponse&) const = default;
};

struct ReservedSubdomain {
  std::string subdomain;
  std::string host;
  bool operator==(const ReservedSubdomain&) const = default;
};

struct CustomDomain {
  std::string hostname;
  bool operator==(const CustomDomain&) const = default;
};

struct DomainsResponse {
  std::string apex;
  std::vector<ReservedSubdomain> reserved_subdomains;
  std::vector<CustomDomain> custom_domains;
  bool operator==(const DomainsResponse&) const = default;
};

// Reads a complete reply body: exactly one JSON object or array, then only JSON whitespace.
// Any failure makes the whole reply unreadable; its text is for logs only, never for the user.
tavlin_base::Result<MeResponse> read_me_response(std::string_view body);
tavlin_base::Result<TunnelsResponse> read_tunnels_response(std::string_view body);
tavlin_base::Result<DomainsResponse> read_domains_response(std::string_view body);

// Writing, as nlohmann conversions: `nlohmann::ordered_json j = me;`, and a list of
// TunnelSummary converts to a JSON array. compact_json (text.hpp) gives the answer text.
void to_json(nlohmann::ordered_json& out, const Team& value);
void to_json(nlohmann::ordered_json& out, const MeResponse& value);
void to_json(nlohmann::ordered_json& out, const TunnelSummary& value);
void to_json(nlohmann::ordered_json& out, const ReservedSubdomain& value);
void to_json(nlohmann::ordered_json& out, const CustomDomain& value);
void to_json(nlohmann::ordered_json& out, const DomainsResponse& value);

}  // namespace tavlin_desktop_core
