/*
 * Looks up, decompresses and serves the embedded page files. serve turns a URL path into a table
 * key with request_key and asks EmbeddedAssets::get, which finds the entry through the table's
 * index and inflates its Brotli stream with decompress; mime_type labels the result. A miss or a
 * bad stream falls back to /index.html. Each call works only on its own buffers and the constant
 * table, so calls share no mutable state.
 */
#include "tavlin_shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace tavlin_shell::assets {
namespace {

// Destroys the decoder on every return path of decompress.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Accepts both letter cases; -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kDocument = "/index.html";

}  // namespace

std::optional<Bytes> decompress(std::span<const std::uint8_t> stored) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  // Starts at no less than one byte: doubling an empty buffer would never grow, and data() then
  // points at real storage.
  Bytes out(std::max<std::size_t>(stored.size(), 1));
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder moves next_out and shrinks available_out, so the bytes written so far are read
    // back from the space left.
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output doubles each time it fills, e.g. 100, 200, 400 bytes, and decoding resumes
        // where it stopped.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A stream that ends before the input does is rejected rather than ignoring the extra
        // bytes.
        if (available_in != 0) return std::nullopt;  // bytes after the stream's end
        out.resize(written);
        return out;
      default:  // an error, or a stream cut short (needs more input than there is)
        return std::nullopt;
    }
  }
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
  const File* file = table_.find ? table_.find(key) : nullptr;
  if (!file) return std::nullopt;
  return decompress(file->stored);
}

std::string request_key(std::string_view url_path) {
  // Only one slash is dropped: "//" becomes "/" and stays that key, while "/" becomes empty.
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string key;
  key.reserve(url_path.size() + 1);
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    // An escape needs two more characters after '%', so "%4" at the end is kept as written.
    if (c == '%' && i + 2 < url_path.size()) {
      int high = hex_value(url_path[i + 1]);
      int low = hex_value(url_path[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%20" gives 2 * 16 + 0 = 32, a space; "%2F" gives '/', and "%00" gives a NUL byte inside
        // the key.
        key += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    key += c;
  }
  // An empty path, including "/" after trimming, asks for the document.
  if (key.empty()) return std::string(kDocument);
  // Done after decoding, so "%2Fassets" already starts with a decoded slash and gets none added.
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

std::string_view mime_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // The extension comes from the last path segment only, so "/dir.js/file" has none, and from the
  // last dot, so "archive.tar.gz" gives the unlisted ".gz".
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    // ASCII letters are lowered so that ".CSS" matches ".css".
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [suffix, type] : kTypes)
      if (suffix == extension) return type;
  }
  return "application/octet-stream";
}

std::optional<Response> serve(const EmbeddedAssets& assets, std::string_view url_path) {
  std::string key = request_key(url_path);
  if (auto body = assets.get(key)) {
    std::string_view type = mime_type(key);
    return Response{std::move(key), type, std::move(*body)};
  }
  // Any key the table cannot produce, such as "/settings" or one whose stream is corrupt, is
  // answered with the document under its own key and type.
  if (auto document = assets.get(kDocument))
    return Response{std::string(kDocument), mime_type(kDocument), std::move(*document)};
  return std::nullopt;
}

}  // namespace tavlin_shell::assets
