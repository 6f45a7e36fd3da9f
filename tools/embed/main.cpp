// tavlin_embed: compresses every file of the page's build output with Brotli and writes a gperf
// input file whose generated C++ holds the table, its perfect-hash index and the script hashes.
//
//   tavlin_embed --input DIR [--fallback DIR] --output FILE.gperf --depfile FILE
//                --function NAME [--script FILE]...
//
// DIR is used when it holds index.html, the fallback directory otherwise. The output is rewritten
// only when its text changes, so an unchanged page rebuilds nothing downstream.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  std::optional<fs::path> fallback;
  fs::path output;
  fs::path depfile;
  std::string function;
  std::vector<fs::path> scripts;
};

struct PageFile {
  std::string key;  // "/index.html", "/assets/..."
  fs::path path;
  std::vector<std::uint8_t> stored;
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "tavlin_embed: " << text << '\n';
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(flag));
    std::string value = argv[++i];
    if (flag == "--input") options.input = value;
    else if (flag == "--fallback") options.fallback = value;
    else if (flag == "--output") options.output = value;
    else if (flag == "--depfile") options.depfile = value;
    else if (flag == "--function") options.function = value;
    else if (flag == "--script") options.scripts.emplace_back(value);
    else die("unknown option " + std::string(flag));
  }
  if (options.input.empty() || options.output.empty() || options.depfile.empty() ||
      options.function.empty())
    die("--input, --output, --depfile and --function are required");
  return options;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes, const fs::path& path) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) out.resize(16);  // the bound is 0 only on overflow; an empty input needs a byte
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), bytes.data(), &size, out.data()))
    die("Brotli compression failed for " + path.string());
  out.resize(size);
  return out;
}

// Files in key order; `dirs` collects every directory walked (their listing changes when files
// are added or removed, so the depfile names them too).
std::vector<PageFile> collect(const fs::path& root, std::vector<fs::path>& dirs) {
  std::vector<PageFile> files;
  dirs.push_back(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) {
      dirs.push_back(entry.path());
    } else if (entry.is_regular_file()) {
      std::string key = "/" + entry.path().lexically_relative(root).generic_string();
      files.push_back({std::move(key), entry.path(), {}});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  return files;
}

// A C/C++ string literal body: printable ASCII as is, everything else as a 3-digit octal escape
// (never ambiguous with a following digit).
std::string c_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' avoids trigraph-like sequences
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// The content-security source expression of a script: 'sha256-<base64 of its SHA-256>'.
std::string script_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

std::string gperf_source(const std::vector<PageFile>& files, const std::vector<std::string>& hashes,
                         const Options& options, const fs::path& source_dir) {
  std::ostringstream out;
  out << "%language=C++\n"
         "%define class-name Index\n"
         "%define lookup-function-name find_slot\n"
         "%define initializer-suffix ,0\n"
         "%struct-type\n"
         "%readonly-tables\n"
         "%compare-lengths\n"
         "%null-strings\n"
         "%{\n"
         "// Generated by tavlin_embed from "
      << source_dir.generic_string()
      << ". Do not edit.\n"
         "#include <cstdint>\n"
         "#include <cstring>\n"
         "#include <string_view>\n"
         "#include \"tavlin_shell/assets.hpp\"\n"
         "namespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "const std::uint8_t stored_" << i << "[] = {";
    const auto& bytes = files[i].stored;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      if (b % 24 == 0) out << "\n";
      out << static_cast<unsigned>(bytes[b]) << ',';
    }
    out << "\n};\n";
  }
  out << "%}\n"
         "struct Slot { const char* name; unsigned index; };\n"
         "%%\n";
  for (std::size_t i = 0; i < files.size(); ++i) out << c_literal(files[i].key) << ", " << i << "\n";
  out << "%%\n"
         "const tavlin_shell::assets::File files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "  {std::string_view(" << c_literal(files[i].key) << ", " << files[i].key.size()
        << "), {stored_" << i << ", " << files[i].stored.size() << "}},\n";
  out << "};\n";
  out << "const std::string_view script_hashes[] = {";
  for (const auto& hash : hashes) out << "\n  " << c_literal(hash) << ',';
  if (hashes.empty()) out << "\"\"";  // no zero-length arrays; the span below excludes it
  out << "\n};\n"
         "const tavlin_shell::assets::File* find(std::string_view key) noexcept {\n"
         "  const Slot* slot = Index::find_slot(key.data(), key.size());\n"
         "  return slot ? &files[slot->index] : nullptr;\n"
         "}\n"
         "}  // namespace\n"
         "namespace tavlin_shell::assets {\n"
         "Table "
      << options.function << "();\nTable " << options.function
      << "() {\n"
         "  return Table{files, &find, std::span<const std::string_view>(script_hashes, "
      << hashes.size()
      << ")};\n"
         "}\n"
         "}  // namespace tavlin_shell::assets\n";
  return out.str();
}

std::string depfile_path(const fs::path& path) {
  std::string out;
  for (char c : path.generic_string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (old == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (sodium_init() < 0) die("libsodium failed to initialise");

  fs::path source_dir = options.input;
  if (!fs::is_regular_file(source_dir / "index.html")) {
    if (!options.fallback) die("no index.html in " + source_dir.string());
    source_dir = *options.fallback;
    if (!fs::is_regular_file(source_dir / "index.html"))
      die("no index.html in " + options.input.string() + " nor in " + source_dir.string());
  }

  std::vector<fs::path> dirs;
  std::vector<PageFile> files = collect(source_dir, dirs);
  for (auto& file : files) file.stored = compress(read_file(file.path), file.path);

  std::vector<std::string> hashes;
  for (const auto& script : options.scripts)
    if (fs::is_regular_file(script)) hashes.push_back(script_hash(read_file(script)));

  write_if_changed(options.output, gperf_source(files, hashes, options, source_dir));

  // The preferred input's index.html is named even while it is missing: a missing dependency
  // keeps the step out of date, so a page built later replaces the placeholder.
  std::ostringstream dep;
  dep << depfile_path(options.output) << ":";
  dep << " \\\n  " << depfile_path(options.input / "index.html");
  for (const auto& dir : dirs) dep << " \\\n  " << depfile_path(dir);
  for (const auto& file : files) dep << " \\\n  " << depfile_path(file.path);
  for (const auto& script : options.scripts) dep << " \\\n  " << depfile_path(script);
  dep << "\n";
  std::ofstream(options.depfile, std::ios::trunc) << dep.str();
  return 0;
}
