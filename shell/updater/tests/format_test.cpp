/*
 * Exercises the updater's format readers: semantic-version parsing and ordering, manifest reading,
 * minisign public keys and signature files, and verification of a BLAKE2b digest against a
 * signature. The helpers hash data with libsodium's unkeyed generic hash and read whole files.
 * `check` chains key reading, signature reading and verification, so each test sees the first
 * stage that rejected as a Result error. Keys and signature files come from
 * tavlin_test::SigningKey. The last test cross-checks the reader against the minisign command-line
 * tool when that tool is installed.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stand_in_update_server.hpp"
#include "tavlin_shell/update_formats.hpp"

namespace tu = tavlin_shell::updater;
namespace fs = std::filesystem;

namespace {

// Unkeyed BLAKE2b whose output length is taken from FileHash's size, giving the digest form that
// the tests hand to verify_signature for pre-hashed signatures.
tu::FileHash blake2b(std::string_view data) {
  tu::FileHash hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return hash;
}

// Reads in binary mode into a string. A file that cannot be opened yields an empty string, not an
// error, which is why the committed-key test asserts the text is non-empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Signature check of `data` against `signature_file` under `key`.
tavlin_base::Result<void> check(const tavlin_test::SigningKey& key, std::string_view signature_file,
                                 std::string_view data) {
  // Order matters for the error a test sees: an unreadable key fails first, then an unreadable
  // signature, and only then the cryptographic check.
  auto pub = tu::read_public_key(key.settings_pubkey());
  if (!pub) return tavlin_base::fail(pub.error());
  // read_signature takes the base64 form the manifest carries, so the raw signature file is
  // encoded first.
  auto sig = tu::read_signature(tavlin_test::base64(signature_file));
  if (!sig) return tavlin_base::fail(sig.error());
  return tu::verify_signature(*pub, *sig, blake2b(data));
}

}  // namespace

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.9.0", "1.10.0", "2.2.1",
                           "2.2.10", "10.0.0"};
  // Compares each adjacent pair. The list covers the precedence rules: a pre-release ranks below
  // its release; numeric identifiers compare as numbers (beta.2 < beta.11, 1.9.0 < 1.10.0);
  // numeric ranks below alphanumeric (alpha.1 < alpha.beta); a shorter identifier list ranks lower
  // (alpha < alpha.1).
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto lower = tu::parse_version(ordered[i]);
    auto higher = tu::parse_version(ordered[i + 1]);
    ASSERT_TRUE(lower && higher) << ordered[i] << " " << ordered[i + 1];
    // Both < and > are asserted, so the two operators must agree with each other.
    EXPECT_LT(*lower, *higher) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*higher, *lower) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after '+' takes no part in equality.
  EXPECT_EQ(*tu::parse_version("2.2.1+build.7"), *tu::parse_version("2.2.1"));
  // The major part accepts the largest unsigned 64-bit value. One more is rejected in the next
  // test, so the parser detects overflow rather than wrapping.
  EXPECT_EQ(tu::parse_version("18446744073709551615.0.0")->major, 18446744073709551615ull);
}

TEST(Version, RejectsTextThatIsNotASemanticVersion) {
  // Rejected forms include: too few or too many parts, a prefix, surrounding blanks, leading zeros
  // in numeric parts and in numeric pre-release identifiers, empty pre-release, build or
  // identifier, an underscore in build metadata, a non-digit part, a sign, and overflow.
  for (const char* text : {"", "2.2", "2.2.1.0", "v2.2.1", " 2.2.1", "2.2.1 ", "02.2.1", "2.02.1", "2.2.1-",
                           "2.2.1-01", "2.2.1-a..b", "2.2.1+", "2.2.1+a_b", "2.x.1", "-1.0.0",
                           "18446744073709551616.0.0"}) {
    auto parsed = tu::parse_version(text);
    ASSERT_FALSE(parsed) << '"' << text << '"';
    // The message quotes the text exactly as given, so callers can show it unchanged.
    EXPECT_EQ(parsed.error(), std::string("\"").append(text).append("\" is not a semantic version"));
  }
}

TEST(Manifest, ReadsTheReleaseAndItsPlatformEntry) {
  // The second platform entry has a numeric url, yet read_manifest succeeds: entries are only
  // validated when platform_for asks for that target.
  auto manifest = tu::read_manifest(R"({"version":"2.3.0","notes":"Faster start","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://releases.tavlin.dev/desktop/Tavlin_2.3.0.tar.gz","signature":"c2ln"},
                 "darwin-aarch64":{"url":7}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version_text, "2.3.0");
  EXPECT_EQ(manifest->notes, "Faster start");
  EXPECT_EQ(manifest->pub_date, "2026-01-02T03:04:05Z");
  auto platform = tu::platform_for(*manifest, "linux-x86_64");
  ASSERT_TRUE(platform) << platform.error();
  EXPECT_EQ(platform->url, "https://releases.tavlin.dev/desktop/Tavlin_2.3.0.tar.gz");
  EXPECT_EQ(platform->signature, "c2ln");
  // Another target's malformed entry is not ours to judge.
  EXPECT_EQ(tu::platform_for(*manifest, "linux-aarch64").error(),
            "the update manifest has no download for linux-aarch64");

  // A null `notes` reads as absent, the same as a missing `pub_date`; both come back as empty
  // optionals.
  auto bare = tu::read_manifest(R"({"version":"2.3.0","notes":null,"platforms":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, NamesWhatIsWrong) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Nesting anywhere in the manifest, also in entries of other targets, is bounded like every
  // other reader's.
  const auto nested = [](std::size_t depth) {
    return R"({"version":"2.3.0","platforms":{"other":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  const std::string prefix = "the update manifest is not valid: ";
  const Case cases[] = {
      {"<html>Bad gateway</html>", "the update manifest is not valid JSON"},
      {"", "the update manifest is not valid JSON"},
      {R"({"version":"2.3.0","platforms":{})", "the update manifest is not valid JSON"},
      {"[]", "the update manifest is not valid: it is not a JSON object"},
      {R"({"platforms":{}})", "the update manifest is not valid: `version` is missing"},
      {R"({"version":230,"platforms":{}})", "the update manifest is not valid: `version` must be a text"},
      {R"({"version":"2.3","platforms":{}})", "the update manifest is not valid: `version` \"2.3\" is not a semantic version"},
      {R"({"version":"2.3.0","notes":5,"platforms":{}})", "the update manifest is not valid: `notes` must be a text"},
      {R"({"version":"2.3.0","pub_date":[],"platforms":{}})", "the update manifest is not valid: `pub_date` must be a text"},
      {R"({"version":"2.3.0"})", "the update manifest is not valid: `platforms` is missing"},
      {R"({"version":"2.3.0","platforms":[]})", "the update manifest is not valid: `platforms` must be an object"},
      {nested(tavlin_shell::max_json_depth - 1), "the update manifest is not valid: it is nested too deeply"},
      {nested(100000), "the update manifest is not valid: it is nested too deeply"},
  };
  for (const Case& c : cases) {
    auto manifest = tu::read_manifest(c.body);
    // The body is cut to 80 characters in the failure message so the 100000-level case does not
    // flood the output.
    ASSERT_FALSE(manifest) << c.body.substr(0, 80);
    EXPECT_EQ(manifest.error(), c.error);
  }
  // Boundary case: exactly max_json_depth levels still parses.
  EXPECT_TRUE(tu::read_manifest(nested(tavlin_shell::max_json_depth - 2)));

  // Entry errors are reported by platform_for, not by read_manifest, and carry the same "not
  // valid" prefix as the manifest errors.
  const Case entries[] = {
      {R"("x")", "`platforms.linux-x86_64` must be an object"},
      {R"({"signature":"c2ln"})", "`platforms.linux-x86_64.url` is missing"},
      {R"({"url":"https://a/b","signature":null})", "`platforms.linux-x86_64.signature` must be a text"},
      {R"({"url":"file:///etc/passwd","signature":"c2ln"})", "`platforms.linux-x86_64.url` must be an http or https address"},
  };
  for (const Case& c : entries) {
    auto manifest = tu::read_manifest(R"({"version":"2.3.0","platforms":{"linux-x86_64":)" + c.body + "}}");
    ASSERT_TRUE(manifest) << c.body;
    auto platform = tu::platform_for(*manifest, "linux-x86_64");
    ASSERT_FALSE(platform) << c.body;
    EXPECT_EQ(platform.error(), prefix + c.error);
  }
}

TEST(Signature, AcceptsTheSignedFileOnly) {
  auto key = tavlin_test::SigningKey::generate();
  const std::string data = "the release archive";
  const std::string signed_file = key.sign(data);
  EXPECT_TRUE(check(key, signed_file, data));

  // One changed letter in the data is enough for the digest comparison to fail.
  auto tampered = check(key, signed_file, "the release archivE");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "the update signature does not verify: the download is not the file that was signed");

  // The trusted comment is covered by the global signature.
  std::string altered = signed_file;
  // "timestamp:" is 10 characters and the number is 10 more, so 20 replaces exactly the value
  // SigningKey::sign wrote into the trusted comment. The global signature covers that comment, so
  // the change is detected.
  altered.replace(altered.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  auto comment = check(key, altered, data);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error(), "the update signature does not verify: its trusted comment was altered");

  auto other = tavlin_test::SigningKey::generate();
  // The key id mismatch is caught before any cryptography. The message gives the signature's key
  // id first and the expected one second.
  auto wrong_key = check(other, signed_file, data);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "the update was signed with another key (key id " + tu::key_id_text(key.id) +
                                   ", expected " + tu::key_id_text(other.id) + ")");

  // Same key id, different key: the signature itself fails.
  other.id = key.id;
  // With matching ids the id check passes, so the rejection here comes from the Ed25519 check
  // itself.
  EXPECT_FALSE(check(other, signed_file, data));
}

TEST(Signature, ReleaseCommentNamesProductVersionAndTarget) {
  EXPECT_EQ(tu::release_comment("Tavlin", "2.3.0", "linux-x86_64"), "Tavlin 2.3.0 linux-x86_64");
}

TEST(Signature, RejectsMalformedAndLegacyFiles) {
  auto key = tavlin_test::SigningKey::generate();
  std::string good = key.sign("data");
  // Takes the second line of the signature file, the base64 signature line, so its first three
  // characters can be swapped.
  std::string line2 = good.substr(good.find('\n') + 1);
  line2 = line2.substr(0, line2.find('\n'));
  std::string legacy = good;
  // "ED" is base64 "RUR", the legacy unhashed "Ed" starts "RWQ".
  legacy.replace(legacy.find(line2), 3, "RWQ");

  struct Case {
    std::string text;  // sent as is (not base64 encoded again)
    std::string error;
  };
  const std::string prefix = "the update signature is not valid: ";
  const Case cases[] = {
      {"not base64!", prefix + "it is not base64 text"},
      {tavlin_test::base64("just one line"), prefix + "it is not a minisign signature file"},
      {tavlin_test::base64(good.substr(0, good.rfind('\n', good.size() - 2) + 1)), prefix + "it is not a minisign signature file"},
      {tavlin_test::base64(legacy), prefix + "it is not a pre-hashed (ED) signature"},
      {tavlin_test::base64("untrusted comment: x\nRURBQkM=\ntrusted comment: y\nQUJD\n"), prefix + "the signature line has the wrong length"},
  };
  for (const Case& c : cases) {
    auto read = tu::read_signature(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  // Windows line ends and surrounding blanks are tolerated.
  std::string crlf;
  // Rewrites every LF as CRLF to check that the reader accepts Windows line ends.
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(tu::read_signature("  " + tavlin_test::base64(crlf) + "\n"));
}

TEST(PublicKey, ReadsTheSettingsFormAndRefusesOthers) {
  auto key = tavlin_test::SigningKey::generate();
  auto read = tu::read_public_key(key.settings_pubkey());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->id, key.id);
  EXPECT_EQ(read->key, key.public_key);
  EXPECT_EQ(key.settings_pubkey().size(), 152u);

  const std::string prefix = "the built-in update public key is not valid: ";
  // Empty input fails on structure, while text that is not base64 fails at decoding, so the two
  // get different messages.
  EXPECT_EQ(tu::read_public_key("").error(), prefix + "it is not a minisign public-key file");
  EXPECT_EQ(tu::read_public_key("@UPDATE_KEY@").error(), prefix + "it is not base64 text");
  // The bare key line is not the settings' form.
  std::string file = key.public_key_file();
  // Dropping the first (comment) line leaves the bare key line, which is refused: the settings
  // form is base64 of the whole public-key file.
  EXPECT_FALSE(tu::read_public_key(file.substr(file.find('\n') + 1)));
}

TEST(PublicKey, TheCommittedReleaseKeyIsReadable) {
  // TAVLIN_SOURCE_DIR is a compile-time definition. The test reads the key file committed with the
  // application's configuration.
  std::string file = read_file(fs::path(TAVLIN_SOURCE_DIR) / "app/config/update-key.pub");
  ASSERT_FALSE(file.empty());
  auto key = tu::read_public_key(tavlin_test::base64(file));
  ASSERT_TRUE(key) << key.error();
  // The file's text must contain the key id in key_id_text's form, so the comment line and the key
  // cannot drift apart.
  EXPECT_NE(file.find(tu::key_id_text(key->id)), std::string::npos) << "the comment names the key id";
}

// Signatures made by the minisign tool itself must verify: our reader follows its format.
TEST(Signature, VerifiesWhatTheMinisignToolSigns) {
  // The shell's `command -v` reports whether the tool is on PATH; without it the test is skipped,
  // not failed.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  // The process id in the folder name keeps concurrent test processes apart.
  fs::path dir = fs::temp_directory_path() / ("updater-minisign-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "release.tar.gz") << "archive bytes";
  std::string quiet = " >/dev/null 2>&1";
  std::string d = dir.string();
  // -W makes the key pair without a password, so the tool asks nothing and can run unattended.
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key" + quiet).c_str()), 0);
  // -t sets the trusted comment, which is read back below exactly as given.
  ASSERT_EQ(std::system(("minisign -S -s " + d + "/k.key -m " + d + "/release.tar.gz -t 'release 1'" + quiet).c_str()), 0);

  auto key = tu::read_public_key(tavlin_test::base64(read_file(dir / "k.pub")));
  ASSERT_TRUE(key) << key.error();
  auto signature = tu::read_signature(tavlin_test::base64(read_file(dir / "release.tar.gz.minisig")));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "release 1");
  EXPECT_TRUE(tu::verify_signature(*key, *signature, blake2b("archive bytes")));
  // A single changed byte in the hashed data must fail verification.
  EXPECT_FALSE(tu::verify_signature(*key, *signature, blake2b("archive bytez")));
  fs::remove_all(dir);
}
