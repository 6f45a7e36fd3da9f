// Feeds outside input to the updater's readers: the release manifest (and the platform entry it
// names), the manifest's minisign signature text (and whether its trusted comment is the one a
// release of the manifest's version writes) and a public-key text, then checks the
// signature against a fixed hash so the verification path runs on what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlin_shell/update_formats.hpp"

namespace tu = tavlin_shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto manifest = tu::read_manifest(input)) {
    if (auto platform = tu::platform_for(*manifest, "linux-x86_64")) {
      if (auto signature = tu::read_signature(platform->signature))
        (void)(signature->trusted_comment == tu::release_comment("Tavlin", manifest->version_text, "linux-x86_64"));
    }
    (void)(manifest->version <=> tu::Version{2, 2, 1, {}, {}});
  }
  (void)tu::parse_version(input);

  // The first half as a public key, the rest as a signature.
  std::string_view key_text = input.substr(0, size / 2);
  std::string_view signature_text = input.substr(size / 2);
  auto key = tu::read_public_key(key_text);
  auto signature = tu::read_signature(signature_text);
  if (key && signature) (void)tu::verify_signature(*key, *signature, tu::FileHash{});
  return 0;
}
