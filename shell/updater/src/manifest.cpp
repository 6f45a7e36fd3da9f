/*
 * Parses the update manifest JSON into a Manifest and picks the download for one target.
 * read_manifest checks the top-level fields and keeps `platforms` as raw Json. platform_for later
 * reads just one entry of it, so a broken entry for another target never fails this one.
 */
#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater {
namespace {

// Every shape error shares this prefix. A body that is not JSON at all gets its own text instead.
tavlin_base::Error invalid(std::string reason) { return tavlin_base::fail("the update manifest is not valid: " + std::move(reason)); }

// An optional text member: absent and null read as nothing.
tavlin_base::Result<std::optional<std::string>> optional_text(const Json& doc, const char* key) {
  auto it = doc.find(key);
  // {"notes": null} and a manifest without `notes` both give an empty optional, while {"notes": 3}
  // fails.
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

tavlin_base::Result<Manifest> read_manifest(std::string_view body) {
  // Unsigned and read at every launch: a manifest deep enough to exhaust the stack when copied
  // must fail, not crash the application each time it starts.
  bool too_deep = false;
  Json doc = parse_json_within_depth(body, too_deep);
  if (too_deep) return invalid("it is nested too deeply");
  if (doc.is_discarded()) return tavlin_base::fail("the update manifest is not valid JSON");
  if (!doc.is_object()) return invalid("it is not a JSON object");

  Manifest manifest;
  auto version = doc.find("version");
  if (version == doc.end()) return invalid("`version` is missing");
  if (!version->is_string()) return invalid("`version` must be a text");
  manifest.version_text = version->get<std::string>();
  // The text is kept as written next to the parsed Version, and a version that does not parse
  // fails the whole manifest.
  tavlin_base::Result<Version> parsed = parse_version(manifest.version_text);
  if (!parsed) return invalid("`version` " + parsed.error());
  manifest.version = std::move(*parsed);

  tavlin_base::Result<std::optional<std::string>> notes = optional_text(doc, "notes");
  if (!notes) return tavlin_base::fail(notes.error());
  manifest.notes = std::move(*notes);
  tavlin_base::Result<std::optional<std::string>> date = optional_text(doc, "pub_date");
  if (!date) return tavlin_base::fail(date.error());
  manifest.pub_date = std::move(*date);

  auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return invalid("`platforms` is missing");
  if (!platforms->is_object()) return invalid("`platforms` must be an object");
  manifest.platforms = std::move(*platforms);
  return manifest;
}

tavlin_base::Result<Platform> platform_for(const Manifest& manifest, std::string_view target) {
  auto entry = manifest.platforms.find(std::string(target));
  if (entry == manifest.platforms.end())
    return tavlin_base::fail("the update manifest has no download for " + std::string(target));
  std::string where = "`platforms." + std::string(target);
  if (!entry->is_object()) return invalid(where + "` must be an object");

  Platform platform;
  // Both keys share one check, where each pair names the member and where its text goes. `url` is
  // read before `signature`, so a manifest missing both reports `url`.
  for (auto [key, out] : {std::pair{"url", &platform.url}, std::pair{"signature", &platform.signature}}) {
    auto it = entry->find(key);
    if (it == entry->end()) return invalid(where + "." + key + "` is missing");
    if (!it->is_string()) return invalid(where + "." + key + "` must be a text");
    *out = it->get<std::string>();
  }
  if (!platform.url.starts_with("https://") && !platform.url.starts_with("http://"))
    return invalid(where + ".url` must be an http or https address");
  return platform;
}

}  // namespace tavlin_shell::updater
