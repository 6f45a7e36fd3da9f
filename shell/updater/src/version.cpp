/*
 * Parses and orders semantic versions; check uses the ordering to decide whether the manifest's
 * version is newer. parse_version splits off build metadata at the first '+', then a pre-release
 * at the first '-' of what is left, and requires exactly three numeric core parts without leading
 * zeros. Ordering compares major, minor and patch, then the pre-release identifiers one by one;
 * build metadata is kept but never compared.
 */
#include <algorithm>
#include <charconv>

#include "tavlin_shell/update_formats.hpp"

namespace tavlin_shell::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Example: "a..b" gives "a", "" and "b", and "" gives one empty part; callers reject empty parts
// through their checks.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool read_number(std::string_view s, std::uint64_t& out) {
  // "0" is accepted but "01" is not; from_chars fails on overflow, so a core number above the
  // uint64 range is rejected.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Numeric identifiers rank below alphanumeric ones; two numbers compare by length first, so "2" <
// "10", and other identifiers compare bytewise, so "alpha" < "beta".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a);
  bool b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer text is the larger number.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre_release.empty() && other.pre_release.empty()) return std::strong_ordering::equal;
  // A release ranks above its pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (pre_release.empty()) return std::strong_ordering::greater;
  if (other.pre_release.empty()) return std::strong_ordering::less;
  std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  // When one list is a prefix of the other, the shorter ranks lower: 1.0.0-alpha < 1.0.0-alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

tavlin_base::Result<Version> parse_version(std::string_view text) {
  // Built by appending: GCC 12 at -O3 misreads `"\"" + std::string&&` as an overlapping copy.
  auto bad = [&] {
    std::string reason = "\"";
    reason.append(text).append("\" is not a semantic version");
    return tavlin_base::fail(reason);
  };
  std::string_view rest = text;
  Version v;
  // Build metadata is cut off first so a '-' inside it, as in "1.0.0+build-5", does not start a
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view part : split_dots(build))
      if (!is_identifier(part)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view part : split_dots(rest.substr(dash + 1))) {
      // Numeric pre-release identifiers with leading zeros are refused, so "1.0.0-01" fails while
      // "1.0.0-0a" passes.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return bad();
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch))
    return bad();
  return v;
}

}  // namespace tavlin_shell::updater
