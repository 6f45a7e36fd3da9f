/*
 * Parses minisign public-key and signature files and checks an update's Ed25519 signature with
 * libsodium. read_public_key and read_signature each base64-decode a whole outer text into a small
 * line-based file, check its comment prefixes, decode the binary line and copy fixed-width fields
 * into arrays. verify_signature takes those results plus the hash of the downloaded file; it
 * requires matching key ids, then a valid signature over the hash, then a valid global signature
 * over the signature bytes followed by the trusted comment. sodium_ready initialises libsodium on
 * first use and caches whether that worked.
 */
#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater {
namespace {

// Required prefix of a file's first line; the text after it is ignored.
constexpr std::string_view kUntrusted = "untrusted comment: ";
// Required prefix of a signature file's third line; the rest of that line is the trusted comment.
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static is initialised once, even with concurrent callers; sodium_init returns
  // 1 when already initialised, so any non-negative value counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Whole-text base64 (standard alphabet, padded); line breaks and blanks are skipped.
std::optional<std::string> decode_base64(std::string_view text) {
  // Base64 always decodes to fewer bytes than its text, so a buffer as long as the input cannot be
  // overrun.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Besides a decoding error, text left after the point where sodium stopped (for example
  // characters after the padding) rejects the whole input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  // Shrinks to the bytes actually decoded; the rest of the buffer was only headroom.
  out.resize(length);
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The file's lines without their line ends ("\n" or "\r\n"); one final line end is allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b", but "a\n\n" gives "a" and "", so only one final line
  // end is dropped; empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies exactly N bytes; callers must pass at least N, which the size checks in read_public_key
// and read_signature ensure.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

}  // namespace

// Prints the bytes last-first as two uppercase hex digits each, so an 8-byte id gives 16
// characters; digits holds two characters plus the terminator.
std::string key_id_text(const KeyId& id) {
  std::string text;
  char digits[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    text += digits;
  }
  return text;
}

// The settings text is base64 of the whole two-line key file, so the key line inside it is decoded
// a second time.
tavlin_base::Result<PublicKey> read_public_key(std::string_view settings_text) {
  auto bad = [](std::string reason) { return tavlin_base::fail("the built-in update public key is not valid: " + std::move(reason)); };
  if (!sodium_ready()) return tavlin_base::fail("the signature library could not be started");
  std::optional<std::string> file = decode_base64(trim(settings_text));
  if (!file) return bad("it is not base64 text");
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return bad("it is not a minisign public-key file");
  std::optional<std::string> raw = decode_base64(lines[1]);
  // 42 bytes = 2 algorithm bytes + 8-byte key id + 32-byte Ed25519 key, the offsets used by the
  // copies below.
  if (!raw || raw->size() != 42) return bad("the key line is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return bad("the key is not an Ed25519 key");
  PublicKey key;
  copy_to(key.id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

// Takes the same double base64 encoding as read_public_key, but with four lines: untrusted
// comment, signature, trusted comment, global signature.
tavlin_base::Result<Signature> read_signature(std::string_view manifest_text) {
  auto bad = [](std::string reason) { return tavlin_base::fail("the update signature is not valid: " + std::move(reason)); };
  std::optional<std::string> file = decode_base64(trim(manifest_text));
  if (!file) return bad("it is not base64 text");
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad("it is not a minisign signature file");
  std::optional<std::string> raw = decode_base64(lines[1]);
  // 74 bytes = 2 algorithm bytes + 8-byte key id + 64-byte Ed25519 signature.
  if (!raw || raw->size() != 74) return bad("the signature line has the wrong length");
  if (raw->compare(0, 2, "ED") != 0) {
    // The legacy form signs the whole file unhashed; only the pre-hashed form is accepted.
    return bad(raw->compare(0, 2, "Ed") == 0 ? "it is not a pre-hashed (ED) signature"
                                             : "it uses an unknown signature algorithm");
  }
  std::optional<std::string> global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return bad("the trusted comment's signature has the wrong length");

  Signature signature;
  copy_to(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(signature.signature, std::string_view(*raw).substr(10, 64));
  // Kept byte for byte after the prefix, because the global signature covers exactly this text.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(signature.global_signature, *global);
  return signature;
}

// file_hash is the message that was signed, since only pre-hashed signatures get through
// read_signature; the key id check comes first so a wrong key gives a readable message instead of
// a failed verification.
tavlin_base::Result<void> verify_signature(const PublicKey& key, const Signature& signature, const FileHash& file_hash) {
  if (!sodium_ready()) return tavlin_base::fail("the signature library could not be started");
  if (signature.key_id != key.id)
    return tavlin_base::fail("the update was signed with another key (key id " + key_id_text(signature.key_id) +
                ", expected " + key_id_text(key.id) + ")");
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0)
    return tavlin_base::fail("the update signature does not verify: the download is not the file that was signed");
  // The signature bytes come first and the comment after; the global signature was made over that
  // order, so another order fails.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return tavlin_base::fail("the update signature does not verify: its trusted comment was altered");
  return {};
}

// Example: ("App", "1.2.0", "linux-x86_64") gives "App 1.2.0 linux-x86_64"; the installation
// requires the trusted comment to equal this text exactly.
std::string release_comment(std::string_view product, std::string_view version, std::string_view target) {
  std::string comment(product);
  comment += ' ';
  comment += version;
  comment += ' ';
  comment += target;
  return comment;
}

}  // namespace tavlin_shell::updater
