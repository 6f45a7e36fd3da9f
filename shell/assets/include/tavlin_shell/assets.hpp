#pragma once
// The page files compiled into the executable: Brotli streams in a constant table with a
// perfect-hash index (generated at build time by tavlin_embed + gperf), and how the web view's
// requests are answered from it.
//
// Everything here is read-only constant data; any thread may look files up at the same time,
// each call with its own buffers. Only a hit allocates (the decompressed copy the caller owns).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin_shell::assets {

using Bytes = std::vector<std::uint8_t>;

// One table entry: the path inside the page's build output with a leading "/", and one Brotli
// stream of the file's bytes.
struct File {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// Exact-key lookup: the entry whose key equals `key` byte for byte, or nullptr.
using FindFn = const File* (*)(std::string_view key) noexcept;

// What a generated table library hands out (e.g. embedded_page(), embedded_page.hpp). Points to
// constant data of the executable; owns nothing.
struct Table {
  std::span<const File> files;  // in table order
  FindFn find = nullptr;        // the perfect-hash index over `files`
};

// The record the application context keeps: the table with its index.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(Table table) : table_(table) {}

  // The decompressed file, or nothing for a key not in the table or a stream that does not
  // decompress. Decompresses again on every hit.
  std::optional<Bytes> get(std::string_view key) const;
  // (key, stored bytes) of every entry in table order.
  std::span<const File> entries() const { return table_.files; }

 private:
  Table table_;
};

// Streams `stored` through a Brotli decoder into a buffer first sized at the stored length.
// Nothing when the data is not exactly one valid Brotli stream.
std::optional<Bytes> decompress(std::span<const std::uint8_t> stored);

// The table key for a request's URL path (no query or fragment): one trailing "/" dropped,
// percent-escapes decoded (a malformed escape stays as written), a leading "/" ensured, and the
// empty path taken as "/index.html".
std::string request_key(std::string_view url_path);

// "text/html", "text/javascript", "text/css", ... by the key's extension;
// "application/octet-stream" for anything unknown.
std::string_view mime_type(std::string_view key);

struct Response {
  std::string key;           // the file served: the requested one, or "/index.html"
  std::string_view mime_type;
  Bytes body;
};

// Answers a request of the web view: the requested file, or the page document for any path the
// table cannot produce. Nothing only when even "/index.html" cannot be produced.
std::optional<Response> serve(const EmbeddedAssets& assets, std::string_view url_path);

}  // namespace tavlin_shell::assets
