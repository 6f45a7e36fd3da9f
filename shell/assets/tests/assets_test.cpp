/*
 * Tests the embedded asset lookup against a fixture table built from files in
 * TAVLIN_ASSETS_FIXTURE_DIR, against the page built into the executable, and against a small
 * hand-made table. It checks exact-key lookups, which streams decompress, the request key rules,
 * fallback to the document, MIME types by extension, and lookups from several threads at once.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/embedded_page.hpp"

namespace tavlin_shell::assets {
Table fixture_page();
}

namespace {

using namespace tavlin_shell::assets;
namespace fs = std::filesystem;

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Table keys start with "/", which is dropped to form a path under the fixture directory.
Bytes read_fixture(const std::string& key) {
  std::ifstream in(fs::path(TAVLIN_ASSETS_FIXTURE_DIR) / key.substr(1), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compresses at quality 5 into a buffer of the encoder's upper bound plus slack, then shrinks it
// to the size actually written.
Bytes brotli(std::string_view data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedTable, FixtureFilesRoundTripInKeyOrder) {
  EmbeddedAssets assets(fixture_page());
  std::vector<std::string> keys;
  for (const File& file : assets.entries()) keys.emplace_back(file.key);
  // Entries come in key order, the space in "two words" included.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/app.js", "/assets/style.css",
                                            "/assets/two words.txt", "/index.html"}));
  for (const File& file : assets.entries()) {
    SCOPED_TRACE(std::string(file.key));
    auto bytes = assets.get(file.key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, read_fixture(std::string(file.key)));
  }
  // The script is far larger than its stream, so the output buffer had to grow.
  EXPECT_LT(assets.entries()[0].stored.size() * 4, assets.get("/assets/app.js")->size());
}

TEST(EmbeddedTable, OnlyTheExactKeyIsFound) {
  EmbeddedAssets assets(fixture_page());
  for (const File& file : assets.entries()) {
    std::string key(file.key);
    // Every single-byte change, including changes at positions the hash does not read.
    for (std::size_t i = 0; i < key.size(); ++i) {
      // Changes include the byte with bit 0x20 flipped, which switches a letter's case.
      for (char replacement : {'x', '/', '\0', static_cast<char>(key[i] ^ 0x20)}) {
        if (replacement == key[i]) continue;
        std::string other = key;
        other[i] = replacement;
        EXPECT_FALSE(assets.get(other)) << other;
      }
    }
    // A key one byte short, one with an extra trailing slash, and one without its leading slash
    // are each a miss.
    EXPECT_FALSE(assets.get(key.substr(0, key.size() - 1)));
    EXPECT_FALSE(assets.get(key + "/"));
    EXPECT_FALSE(assets.get(key.substr(1)));  // without the leading "/"
  }
  EXPECT_FALSE(assets.get(""));
}

TEST(EmbeddedTable, RealPageHoldsTheDocumentAndWhatItLoads) {
  EmbeddedAssets assets(embedded_page());
  auto document = assets.get("/index.html");
  ASSERT_TRUE(document);
  std::string html = text(*document);
  ASSERT_GE(assets.entries().size(), 3u);
  for (const File& file : assets.entries()) {
    SCOPED_TRACE(std::string(file.key));
    auto bytes = assets.get(file.key);
    ASSERT_TRUE(bytes);
    if (file.key != "/index.html") {
      // Every file besides the document has its key written somewhere in the document's text.
      EXPECT_NE(html.find(file.key), std::string::npos);
    }
  }
}

TEST(Decompress, AcceptsOnlyOneWholeValidStream) {
  // 200000 equal bytes compress to a tiny stream, so the output buffer must grow many times.
  std::string data(200000, 'a');
  Bytes good = brotli(data);
  ASSERT_EQ(decompress(good).value(), Bytes(data.begin(), data.end()));
  // Empty data still compresses to a valid stream, which decodes to no bytes.
  EXPECT_EQ(decompress(brotli("")).value(), Bytes{});

  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  struct Case { const char* name; Bytes stored; } cases[] = {
      {"truncated", truncated}, {"trailing byte", trailing}, {"garbage", garbage}, {"empty", {}}};
  for (const auto& c : cases) EXPECT_FALSE(decompress(c.stored)) << c.name;
}

TEST(RequestKey, Rules) {
  // Covers trailing slashes, escapes in either case, malformed escapes, an escaped NUL, and "//"
  // that trims to "/".
  struct Case { std::string_view path; std::string_view key; } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/two%20words.txt", "/assets/two words.txt"},
      {"%2Fassets%2fapp.js", "/assets/app.js"},
      {"/settings", "/settings"},
      {"/a%zzb%4", "/a%zzb%4"},  // malformed escapes stay as written
      {"/a%00b", std::string_view("/a\0b", 4)},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_key(c.path), c.key) << c.path;
}

TEST(Serve, MissesServeTheDocument) {
  EmbeddedAssets assets(fixture_page());
  std::string document = text(read_fixture("/index.html"));
  for (std::string_view path : {"", "/", "/index.html", "/settings", "/assets/other.js",
                                "/assets/app.js%", "/../index.html"}) {
    auto response = serve(assets, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->key, "/index.html") << path;
    EXPECT_EQ(response->mime_type, "text/html") << path;
    EXPECT_EQ(text(response->body), document) << path;
  }
  auto script = serve(assets, "/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_EQ(script->body, read_fixture("/assets/app.js"));
  // A trailing slash and an escape in the same path still reach the file under its decoded key.
  auto spaced = serve(assets, "/assets/two%20words.txt/");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->key, "/assets/two words.txt");
  EXPECT_EQ(spaced->mime_type, "text/plain");
}

// A table with a corrupt script stream: the script is "not found" and falls back to the
// document; with a corrupt document nothing can be served.
const Bytes kDocumentStream = brotli("<html></html>");
const Bytes kCorrupt{0x1b, 0x03, 0x00, 0xff, 0xff};
// Not const, so the test below can swap the document's stream for a corrupt one.
File corrupt_files[] = {
    {"/index.html", kDocumentStream},
    {"/app.js", kCorrupt},
};
// A linear search in the FindFn shape over corrupt_files.
const File* linear_find(std::string_view key) noexcept {
  for (const File& file : corrupt_files)
    if (file.key == key) return &file;
  return nullptr;
}

TEST(Serve, CorruptStreams) {
  EmbeddedAssets assets(Table{corrupt_files, &linear_find});
  // A corrupt stream makes get return nothing, just like a missing key.
  EXPECT_FALSE(assets.get("/app.js"));
  auto response = serve(assets, "/app.js");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->key, "/index.html");
  EXPECT_EQ(text(response->body), "<html></html>");

  // With the document corrupt as well, no path can be served.
  corrupt_files[0].stored = kCorrupt;
  EXPECT_FALSE(serve(assets, "/app.js"));
  EXPECT_FALSE(serve(assets, "/"));
  // Puts the good stream back for any later test that uses this table.
  corrupt_files[0].stored = kDocumentStream;
}

TEST(MimeType, ByExtension) {
  struct Case { std::string_view key; std::string_view type; } cases[] = {
      {"/index.html", "text/html"},         {"/assets/index-B_V9u97Q.js", "text/javascript"},
      {"/assets/index-X.CSS", "text/css"},  {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},       {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"}, {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.key), c.type) << c.key;
}

TEST(EmbeddedTable, ConcurrentLookups) {
  EmbeddedAssets assets(fixture_page());
  Bytes expected = read_fixture("/assets/app.js");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Eight threads make twenty lookups each; the counter is atomic because every thread adds to it.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (assets.get("/assets/app.js") != expected) ++mismatches;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
