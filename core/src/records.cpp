/*
 * Turns the JSON bodies of the MeResponse, TunnelsResponse and DomainsResponse replies into
 * records, and writes those records back out as JSON. Each public reader parses the body with one
 * of the ValueShape trees below, so undeclared members are dropped during parsing. It then walks
 * the resulting JsonNode with a per-record reader built on read_record_fields. A reader's name
 * list and its shape's FieldShape list give the same names in the same order, because an
 * array-form record is shaped by one and read by the other by position. The to_json overloads
 * write every field in a fixed key order, with null for absent optional values.
 */
#include "tavlin_desktop_core/records.hpp"

#include <array>

#include "tavlin_desktop_core/record_reading.hpp"

namespace tavlin_desktop_core {
namespace {

using Json = nlohmann::ordered_json;
using Kind = ValueShape::Kind;

// What the readers below look at; the parser skips the rest unbuilt.
constexpr ValueShape kText{Kind::Text, {}, nullptr};
// An object in place of a text list fails while parsing with "expected a sequence"; a container
// among its elements fails with "expected a string".
constexpr ValueShape kTextList{Kind::List, {}, &kText};
// Must list the same names in the same order as read_team's names, because the elements of an
// array-form Team get their shapes by position here and their readers by position there.
constexpr std::array<FieldShape, 3> kTeamFields{{{"name", &kText}, {"slug", &kText}, {"plan", &kText}}};
constexpr ValueShape kTeam{Kind::Record, kTeamFields, nullptr};
constexpr std::array<FieldShape, 4> kMeFields{
    {{"email", &kText}, {"name", &kText}, {"current_team", &kTeam}, {"abilities", &kTextList}}};
constexpr ValueShape kMe{Kind::Record, kMeFields, nullptr};
// Every TunnelSummary field is text, so a container in any of them is refused before the tree is
// built.
constexpr std::array<FieldShape, 6> kTunnelFields{{{"id", &kText},
                                                   {"host", &kText},
                                                   {"url", &kText},
                                                   {"target", &kText},
                                                   {"protocol", &kText},
                                                   {"started_at", &kText}}};
constexpr ValueShape kTunnel{Kind::Record, kTunnelFields, nullptr};
// Each element of `tunnels` is shaped as a TunnelSummary record.
constexpr ValueShape kTunnelList{Kind::List, {}, &kTunnel};
constexpr std::array<FieldShape, 1> kTunnelsFields{{{"tunnels", &kTunnelList}}};
constexpr ValueShape kTunnels{Kind::Record, kTunnelsFields, nullptr};
constexpr std::array<FieldShape, 2> kReservedFields{{{"subdomain", &kText}, {"host", &kText}}};
constexpr ValueShape kReserved{Kind::Record, kReservedFields, nullptr};
constexpr ValueShape kReservedList{Kind::List, {}, &kReserved};
constexpr std::array<FieldShape, 1> kCustomFields{{{"hostname", &kText}}};
constexpr ValueShape kCustom{Kind::Record, kCustomFields, nullptr};
constexpr ValueShape kCustomList{Kind::List, {}, &kCustom};
// The order matches read_domains' switch: 0 apex, 1 reserved_subdomains, 2 custom_domains.
constexpr std::array<FieldShape, 3> kDomainsFields{
    {{"apex", &kText}, {"reserved_subdomains", &kReservedList}, {"custom_domains", &kCustomList}}};
constexpr ValueShape kDomains{Kind::Record, kDomainsFields, nullptr};

// Reads the abilities list, handing each element to read_text.
tavlin_base::Result<std::vector<std::string>> read_text_list(const JsonNode& node) {
  return read_list<std::string>(node, read_text);
}

// Only name is required and must be a string; slug and plan also accept null. The array form needs
// at least one element, so ["Core"] reads a team with only its name set.
tavlin_base::Result<Team> read_team(const JsonNode& node) {
  static constexpr std::array<std::string_view, 3> fields{"name", "slug", "plan"};
  Team team;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"Team", fields, 1, 1}, [&](std::size_t i, const JsonNode& v) -> tavlin_base::Result<void> {
        switch (i) {
          case 0: return tavlin_base::assign(team.name, read_text(v));
          case 1: return tavlin_base::assign(team.slug, read_optional_text(v));
          // Index 2 (plan) is the only other index, since read_record_fields never passes one
          // beyond the three names.
          default: return tavlin_base::assign(team.plan, read_optional_text(v));
        }
      });
  if (!r) return tavlin_base::fail(r.error());
  return team;
}

// A null current_team reads as no team; any other value that is not a Team fails with read_team's
// error.
tavlin_base::Result<std::optional<Team>> read_optional_team(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<Team>{};
  tavlin_base::Result<Team> team = read_team(node);
  if (!team) return tavlin_base::fail(team.error());
  return std::optional<Team>{std::move(team).value()};
}

// Only email is required. name may be null, current_team may be null or a team, and abilities must
// be a list of strings. Fields that are left out keep MeResponse's defaults.
tavlin_base::Result<MeResponse> read_me(const JsonNode& node) {
  static constexpr std::array<std::string_view, 4> fields{"email", "name", "current_team",
                                                          "abilities"};
  MeResponse me;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"MeResponse", fields, 1, 1}, [&](std::size_t i, const JsonNode& v) -> tavlin_base::Result<void> {
        switch (i) {
          case 0: return tavlin_base::assign(me.email, read_text(v));
          case 1: return tavlin_base::assign(me.name, read_optional_text(v));
          case 2: return tavlin_base::assign(me.current_team, read_optional_team(v));
          default: return tavlin_base::assign(me.abilities, read_text_list(v));
        }
      });
  if (!r) return tavlin_base::fail(r.error());
  return me;
}

// All six fields are required and must be strings, so the array form needs exactly six elements.
// `slots` maps each field index to the member it fills, in the order of `fields`.
tavlin_base::Result<TunnelSummary> read_tunnel_summary(const JsonNode& node) {
  static constexpr std::array<std::string_view, 6> fields{"id",     "host",     "url",
                                                          "target", "protocol", "started_at"};
  TunnelSummary tunnel;
  std::array<std::string*, 6> slots{&tunnel.id,     &tunnel.host,     &tunnel.url,
                                    &tunnel.target, &tunnel.protocol, &tunnel.started_at};
  const tavlin_base::Result<void> r =
      read_record_fields(node, {"TunnelSummary", fields, 6, 6},
                         [&](std::size_t i, const JsonNode& v) { return tavlin_base::assign(*slots[i], read_text(v)); });
  if (!r) return tavlin_base::fail(r.error());
  return tunnel;
}

// No field is required, so {} or [] reads as a TunnelsResponse whose tunnels keep their default.
// The index is ignored because tunnels is the only field.
tavlin_base::Result<TunnelsResponse> read_tunnels(const JsonNode& node) {
  static constexpr std::array<std::string_view, 1> fields{"tunnels"};
  TunnelsResponse tunnels;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"TunnelsResponse", fields, 0, 0}, [&](std::size_t, const JsonNode& v) {
        return tavlin_base::assign(tunnels.tunnels, read_list<TunnelSummary>(v, read_tunnel_summary));
      });
  if (!r) return tavlin_base::fail(r.error());
  return tunnels;
}

// Both fields are required. Index 0 fills subdomain, and 1, the only other index, fills host.
tavlin_base::Result<ReservedSubdomain> read_reserved_subdomain(const JsonNode& node) {
  static constexpr std::array<std::string_view, 2> fields{"subdomain", "host"};
  ReservedSubdomain reserved;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"ReservedSubdomain", fields, 2, 2}, [&](std::size_t i, const JsonNode& v) {
        return tavlin_base::assign(i == 0 ? reserved.subdomain : reserved.host, read_text(v));
      });
  if (!r) return tavlin_base::fail(r.error());
  return reserved;
}

// The single field is required, so both {} and [] fail.
tavlin_base::Result<CustomDomain> read_custom_domain(const JsonNode& node) {
  static constexpr std::array<std::string_view, 1> fields{"hostname"};
  CustomDomain custom;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"CustomDomain", fields, 1, 1},
      [&](std::size_t, const JsonNode& v) { return tavlin_base::assign(custom.hostname, read_text(v)); });
  if (!r) return tavlin_base::fail(r.error());
  return custom;
}

// Nothing is required, so an empty object or array reads as a default DomainsResponse.
tavlin_base::Result<DomainsResponse> read_domains(const JsonNode& node) {
  static constexpr std::array<std::string_view, 3> fields{"apex", "reserved_subdomains",
                                                          "custom_domains"};
  DomainsResponse domains;
  const tavlin_base::Result<void> r = read_record_fields(
      node, {"DomainsResponse", fields, 0, 0},
      [&](std::size_t i, const JsonNode& v) -> tavlin_base::Result<void> {
        switch (i) {
          case 0: return tavlin_base::assign(domains.apex, read_text(v));
          case 1:
            return tavlin_base::assign(domains.reserved_subdomains,
                          read_list<ReservedSubdomain>(v, read_reserved_subdomain));
          default:
            return tavlin_base::assign(domains.custom_domains, read_list<CustomDomain>(v, read_custom_domain));
        }
      });
  if (!r) return tavlin_base::fail(r.error());
  return domains;
}

// Parses with `shape` and hands the tree to `read`. `shape` must declare every member that `read`
// looks at: an undeclared member of a Record shape is never built and would read as absent.
template <class Record>
tavlin_base::Result<Record> read_body(std::string_view body, const ValueShape& shape, tavlin_base::Result<Record> (*read)(const JsonNode&)) {
  tavlin_base::Result<JsonNode> node = parse_reply_body(body, shape);
  if (!node) return tavlin_base::fail(node.error());
  return read(*node);
}

// An absent optional is written as JSON null rather than left out.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Each entry point pairs a reader with the shape that declares exactly the fields it reads.
tavlin_base::Result<MeResponse> read_me_response(std::string_view body) { return read_body(body, kMe, read_me); }

tavlin_base::Result<TunnelsResponse> read_tunnels_response(std::string_view body) {
  return read_body(body, kTunnels, read_tunnels);
}

tavlin_base::Result<DomainsResponse> read_domains_response(std::string_view body) {
  return read_body(body, kDomains, read_domains);
}

// ordered_json keeps keys in the order they are assigned here, so the output lists them as written
// rather than sorted.
void to_json(Json& out, const Team& value) {
  out = Json::object();
  out["name"] = value.name;
  out["slug"] = optional_text(value.slug);
  out["plan"] = optional_text(value.plan);
}

void to_json(Json& out, const MeResponse& value) {
  out = Json::object();
  out["email"] = value.email;
  out["name"] = optional_text(value.name);
  // Json(*value.current_team) converts through the Team overload above; a missing team is written
  // as null.
  out["current_team"] = value.current_team ? Json(*value.current_team) : Json(nullptr);
  // abilities is set to an empty array first, so an empty list is still written as [] rather than
  // null.
  out["abilities"] = Json::array();
  for (const std::string& ability : value.abilities) out["abilities"].push_back(ability);
}

void to_json(Json& out, const TunnelSummary& value) {
  out = Json::object();
  out["id"] = value.id;
  out["host"] = value.host;
  out["url"] = value.url;
  out["target"] = value.target;
  out["protocol"] = value.protocol;
  out["started_at"] = value.started_at;
}

void to_json(Json& out, const ReservedSubdomain& value) {
  out = Json::object();
  out["subdomain"] = value.subdomain;
  out["host"] = value.host;
}

void to_json(Json& out, const CustomDomain& value) {
  out = Json::object();
  out["hostname"] = value.hostname;
}

void to_json(Json& out, const DomainsResponse& value) {
  out = Json::object();
  out["apex"] = value.apex;
  out["reserved_subdomains"] = Json::array();
  // Each element converts through its own record's to_json overload.
  for (const auto& reserved : value.reserved_subdomains) out["reserved_subdomains"].push_back(reserved);
  out["custom_domains"] = Json::array();
  for (const auto& custom : value.custom_domains) out["custom_domains"].push_back(custom);
}

}  // namespace tavlin_desktop_core
