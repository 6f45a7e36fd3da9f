/*
 * Checks the context built from compiled-in data: its configuration values, package information,
 * default window icon pixels, stored document and update key. It also checks what the version and
 * configuration parsers accept and the error texts they give. Each test builds its own context
 * through built(), so nothing is shared between tests.
 */
#include "tavlin_desktop_lib/context.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tavlin_desktop_lib {
namespace {

using tavlin_shell::Json;

// A failed build is reported as a test failure together with its error text.
AppContext built() {
  auto context = build_context(tavlin_shell::assets::EmbeddedAssets({}));
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

TEST(Context, CarriesTheConfiguration) {
  const AppContext context = built();
  const Config& config = context.config;
  EXPECT_EQ(config.product_name, "Tavlin");
  EXPECT_EQ(config.version, "2.2.1");
  EXPECT_EQ(config.identifier, "dev.tavlin.desktop");
  // The document's development URL has no trailing slash; parsing adds it.
  EXPECT_EQ(config.dev_url.text, "http://localhost:1420/");
  // The port reads back as the number written, because 1420 is not the scheme's default.
  EXPECT_EQ(config.dev_url.port, 1420);
  // The document's csp is null, so no policy is carried.
  EXPECT_FALSE(config.security.csp);
  EXPECT_TRUE(config.macos_private_api);
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(config.external_bin, std::vector<std::string>{"binaries/tavlin"});

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tavlin");
  EXPECT_EQ(main.width, 400);
  EXPECT_EQ(main.height, 500);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_FALSE(main.visible);
  // Settings the document leaves to the shell's defaults.
  EXPECT_EQ(main.url, "index.html");
  EXPECT_TRUE(main.create);
  EXPECT_TRUE(main.shadow);
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.x);

  // The updater's settings: endpoints first, then the key.
  const Json& updater = config.plugins.at("updater");
  // Only the updater's settings survive reading.
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  EXPECT_EQ(updater.at("endpoints"), Json::array({"https://releases.tavlin.dev/desktop/latest.json"}));
  EXPECT_TRUE(updater.at("pubkey").is_string());
}

TEST(Context, PackageInformation) {
  const AppContext context = built();
  const PackageInfo& package = context.package_info;
  EXPECT_EQ(package.name, "Tavlin");
  EXPECT_EQ(package.version, (Version{2, 2, 1}));
  EXPECT_EQ(package.version.to_string(), "2.2.1");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description.size(), 92u);
  EXPECT_EQ(package.source_package_name, "tavlin-desktop");
}

TEST(Context, DefaultWindowIconIsTheBrandSquareWithAWhiteMark) {
  const AppContext first = built();
  const Icon& icon = first.default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // The size is 32 × 32 pixels × 4 bytes, which is 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  // A pixel's byte offset is (y * 32 + x) * 4. For (16, 7) that is (224 + 16) * 4 = 960.
  const auto pixel = [&](int x, int y) { return icon.rgba.subspan((y * 32 + x) * 4, 4); };
  // The four corners and a point near the bottom centre all share one background RGBA value.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {16, 30}}) {
    const auto p = pixel(x, y);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0xf3, 0x64, 0x58, 0xff}))
        << x << "," << y;
  }
  bool opaque = true;
  int white = 0;
  // Every pixel must have alpha 0xff, and more than 60 pixels must be pure white.
  for (int i = 0; i < 32 * 32; ++i) {
    const auto p = icon.rgba.subspan(i * 4, 4);
    opaque = opaque && p[3] == 0xff;
    white += p[0] == 0xff && p[1] == 0xff && p[2] == 0xff;
  }
  EXPECT_TRUE(opaque);
  EXPECT_GT(white, 60);
  // The top of the outer arch crosses the vertical centre line in white.
  const auto top = pixel(16, 7);
  EXPECT_EQ((std::vector<int>{top[0], top[1], top[2]}), (std::vector<int>{0xff, 0xff, 0xff}));

  // Referenced in place: every context points at the same pixels.
  EXPECT_EQ(built().default_window_icon.rgba.data(), icon.rgba.data());
}

TEST(Context, StoredDocumentKeepsPlainNumbersAndTheUpdateKey) {
  // This reads the stored text directly, not through read_config.
  const Json document = Json::parse(config_document());
  const Json& width = document.at("app").at("windows").at(0).at("width");
  EXPECT_TRUE(width.is_number_integer());  // written 400, not 400.0
  // The integer still reads as the double that WindowConfig uses.
  EXPECT_EQ(width.get<double>(), 400.0);
  EXPECT_EQ(document.at("plugins").at("updater").at("pubkey"),
            built().config.plugins.at("updater").at("pubkey"));
}

TEST(Context, UpdateKeyIsTheBase64OfTheKeyFile) {
  const std::string pubkey = built().config.plugins.at("updater").at("pubkey").get<std::string>();
  // 152 base64 characters decode to at most 114 bytes.
  ASSERT_EQ(pubkey.size(), 152u);
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(pubkey.c_str(), &length), g_free);
  const std::string text(reinterpret_cast<const char*>(decoded.get()), length);

  // TAVLIN_UPDATE_KEY_FILE is the key file's path, supplied by the build. The decoded text must
  // equal the file's bytes exactly.
  std::ifstream file(TAVLIN_UPDATE_KEY_FILE, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
}

TEST(Version, ParsesThreeNumbersAndComparesThemNumerically) {
  auto version = parse_version("2.10.0");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, (Version{2, 10, 0}));
  EXPECT_GT(*version, (Version{2, 9, 9}));  // as text, "2.10.0" < "2.9.9"
  EXPECT_LT((Version{2, 2, 1}), (Version{2, 2, 2}));
  // Zeros are allowed when each number is the single digit 0.
  EXPECT_EQ(parse_version("0.0.0")->to_string(), "0.0.0");

  // The cases cover too few and too many parts, leading zeros, suffixes, prefixes, empty parts,
  // non-digits, a leading space, a sign, and one more than the largest std::uint64_t. Each must
  // fail with the same message.
  for (const char* text : {"", "2", "2.2", "2.2.1.0", "02.2.1", "2.02.1", "2.2.1-beta", "2.2.1+b1",
                           "v2.2.1", "2..1", "a.b.c", " 2.2.1", "-1.2.1", "18446744073709551616.0.0"}) {
    auto bad = parse_version(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), "invalid version `" + std::string(text) + "`");
  }
}

TEST(Config, ReadingFailuresNameTheValue) {
  const Json good = Json::parse(config_document());
  struct Case {
    const char* pointer;
    Json value;
    const char* starts;
  };
  // Each case replaces one value of the good document through a JSON pointer. A bad URL keeps its
  // path prefix, while a wrong type or a null falls to the generic "configuration: " prefix.
  const Case cases[] = {
      {"/build/devUrl", "localhost:1420", "build.devUrl: invalid URL `localhost:1420`"},
      {"/build/devUrl", "not a url", "build.devUrl: invalid URL `not a url`"},
      {"/app/windows/0/width", "400", "configuration: "},
      {"/productName", nullptr, "configuration: "},
  };
  for (const Case& c : cases) {
    Json document = good;
    document[Json::json_pointer(c.pointer)] = c.value;
    auto config = read_config(document.dump());
    ASSERT_FALSE(config) << c.pointer;
    EXPECT_TRUE(config.error().starts_with(c.starts)) << config.error();
  }
  // Malformed JSON also fails.
  EXPECT_FALSE(read_config("{"));
}

}  // namespace
}  // namespace tavlin_desktop_lib
