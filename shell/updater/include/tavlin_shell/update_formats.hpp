#pragma once
// Readers for what the update server sends: semantic versions, the release manifest and minisign
// signatures (pre-hashed "ED" form, BLAKE2b-512). Pure functions, any thread. Every failure text
// is shown to the user after "Update check unavailable: ".
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::updater {

// The file that marks an application directory unpacked from an update archive: every update
// archive's folder carries it, and only a directory holding it (and writable by the user) is
// swapped by an update.
inline constexpr std::string_view kSelfUpdateMarker = ".self-update";

// A semantic version (semver.org 2.0.0). Build metadata is kept but takes no part in ordering.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;

  // Semantic-version precedence: a pre-release sorts before its release, numeric identifiers
  // before alphanumeric ones and by value, a shorter identifier list before a longer one.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Strict: no leading "v", no blanks, no leading zeros in numbers; the reason names the text.
tavlin_base::Result<Version> parse_version(std::string_view text);

// The release manifest: `version`, `notes`, `pub_date`, `platforms` keyed by target.
struct Manifest {
  std::string version_text;
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json platforms;  // an object; entries are read for one target by platform_for
};

struct Platform {
  std::string url;        // http or https
  std::string signature;  // base64 text of the .minisig file
};

tavlin_base::Result<Manifest> read_manifest(std::string_view body);
// The entry of `target` ("linux-x86_64"); a missing or malformed entry fails.
tavlin_base::Result<Platform> platform_for(const Manifest& manifest, std::string_view target);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

// The settings' form: the base64 text of a whole minisign public-key file (comment line and key
// line). Surrounding blanks are ignored.
tavlin_base::Result<PublicKey> read_public_key(std::string_view settings_text);

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};  // over BLAKE2b-512 of the file
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The manifest's form: the base64 text of a whole .minisig file.
tavlin_base::Result<Signature> read_signature(std::string_view manifest_text);

using FileHash = std::array<std::uint8_t, 64>;  // BLAKE2b-512

// Key id, file signature and trusted comment, in that order.
tavlin_base::Result<void> verify_signature(const PublicKey& key, const Signature& signature, const FileHash& file_hash);

// The trusted comment a release signs its archive with: product, version and target, one blank
// apart ("Tavlin 2.3.0 linux-x86_64"). An archive is installed only when its comment is exactly
// this; without that tie an old signed archive could be offered under a newer version, one for
// another processor under this one's target, or another product's under this one's name.
std::string release_comment(std::string_view product, std::string_view version, std::string_view target);

// Key ids as minisign prints them: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

}  // namespace tavlin_shell::updater
