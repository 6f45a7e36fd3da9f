// The application end to end: the command harness and the stand-in account service run as real
// child processes; every answer, event and browser opening is read from the harness's output.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "processes.hpp"
#include "stand_in_update_server.hpp"
#include "tavlin_test/temp_home.hpp"

namespace fs = std::filesystem;
using tavlin_e2e::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The raw /api/me body as the service sends it. It carries keys the page never receives (the
// team's seat count and "unknown") and lacks "name" and "slug", so comparing it with kMeAnswer
// shows extra keys being dropped and missing declared keys arriving as null.
const Json kMeReply = {{"email", "ada@example.com"},
                       {"abilities", {"tunnels:create"}},
                       {"current_team", {{"name", "Analytical"}, {"plan", "pro"}, {"seats", 3}}},
                       {"unknown", true}};
// The same account as the page receives it: every declared key, in declaration order.
const Json kMeAnswer = {{"email", "ada@example.com"},
                        {"name", nullptr},
                        {"current_team", {{"name", "Analytical"}, {"slug", nullptr}, {"plan", "pro"}}},
                        {"abilities", {"tunnels:create"}}};

// Each test gets its own temporary home, and its root is handed to every child process, so stored
// tokens and saved settings land under root_ and are thrown away with it.
class EndToEnd : public ::testing::Test {
 protected:
  // Clears the variables that steer the application and its client, so a value set by an earlier
  // test cannot reach the next one. service() sets TAVLIN_API_URL and tests set
  // TAVLIN_DEV_SCENARIO. TAVLIN_E2E_RUN is not in this list; the test that sets it unsets it
  // itself.
  EndToEnd() {
    for (const char* name : {"TAVLIN_API_URL", "TAVLIN_DEV_SCENARIO", "TAVLIN_DEV_READY_DELAY_MS", "TAVLIN_DEV_EXIT_DELAY_MS"}) {
      ::unsetenv(name);
    }
  }
  // The script maps "METHOD path" to a list of replies, and the application is pointed at the
  // started service through TAVLIN_API_URL. The returned pointer owns the process, and
  // AnUnreachableServiceNamesTheRequestUrl relies on letting it go out of scope to stop the
  // service.
  std::unique_ptr<tavlin_e2e::ServiceProcess> service(const Json& script) {
    auto started = std::make_unique<tavlin_e2e::ServiceProcess>(TAVLIN_STAND_IN_SERVICE, script, root_);
    ::setenv("TAVLIN_API_URL", started->base_url().c_str(), 1);
    return started;
  }

  // Runs the harness to the end with one command per input line. A non-zero exit status is
  // recorded as a failure, with the raw output attached, but the run is still returned so the
  // test's own checks also report.
  tavlin_e2e::HarnessRun harness(const std::vector<std::string>& input, const std::vector<std::string>& args = {}) {
    auto run = tavlin_e2e::run_harness(TAVLIN_HARNESS, args, input, root_);
    EXPECT_EQ(run.status, 0) << run.raw;
    return run;
  }

  // The harness's output without its log lines.
  static std::vector<Json> shown(const tavlin_e2e::HarnessRun& run) {
    std::vector<Json> out;
    for (const auto& line : run.lines) {
      if (!line.contains("log")) out.push_back(line);
    }
    return out;
  }

  // The application's token location under the temporary XDG_DATA_HOME; tests write it to seed a
  // key and read it to see what was stored.
  fs::path token_file() const { return root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop" / "cli-home" / "token"; }

  // Writes the text exactly as given, without trimming, so tests can seed blank or newline-ended
  // tokens and see how the application reads them.
  void store_token(const std::string& token) {
    fs::create_directories(token_file().parent_path());
    std::ofstream(token_file()) << token;
  }

  std::string stored_token() const {
    std::ifstream file(token_file());
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  // home_ must stay declared before root_: members are initialised in declaration order, and root_
  // is taken from home_.root().
  tavlin_test::TempHome home_;
  fs::path root_ = home_.root();
};

// The two shapes of a command's reply line: {"answer": value} on success, {"error": text} on
// failure.
Json answer(Json value) { return Json{{"answer", std::move(value)}}; }
Json error(const std::string& text) { return Json{{"error", text}}; }

// Walks one session from signed out to signed in and back, checking that the trimmed key is
// stored, sent on every request, and handed only to the client.
TEST_F(EndToEnd, AnAcceptedKeyIsStoredTrimmedAndSignsInEveryCommand) {
  const std::string key = "tvl_live_5ecret";
  // Each path gets a single reply. The tunnel list arrives wrapped in a "tunnels" object. The
  // domains reply has only "apex", so the application must supply the missing lists.
  auto api = service({{"GET /api/me", {{{"body", kMeReply}}}},
                      {"GET /api/tunnels",
                       {{{"body",
                          {{"tunnels",
                            {{{"id", "t1"}, {"host", "a.tavlin.dev"}, {"url", "https://a.tavlin.dev"},
                              {"target", "localhost:3000"}, {"protocol", "http"}, {"started_at", "2026-01-01T00:00:00Z"}}}}}}}}},
                      {"GET /api/domains", {{{"body", {{"apex", "tavlin.dev"}}}}}}});
  ::setenv("TAVLIN_DEV_SCENARIO", "echo,ready", 1);
  // The key is padded with spaces and a newline, so the echoed TAVLIN_TOKEN and the Authorization
  // header equal the bare key only if it was trimmed before being stored. TAVLIN_DEV_SCENARIO is
  // set just above; from the client this run expects an echo log line and a ready event.
  auto run = harness({
      R"({"invoke":"auth_status"})",
      R"({"invoke":"validate_and_store_api_key","args":{"token":"  )" + key + R"(\n"}})",
      R"({"invoke":"auth_status"})",
      R"({"invoke":"current_account"})",
      R"({"invoke":"list_tunnels"})",
      R"({"invoke":"list_domains"})",
      R"({"invoke":"start_tunnel","args":{"config":{"protocol":"http","port":3000}}})",
      R"({"wait_event":"tavlin://ready","timeout_ms":5000})",
      R"({"invoke":"stop_tunnel"})",
      R"({"invoke":"logout"})",
      R"({"invoke":"auth_status"})",
      R"({"invoke":"current_account"})",
  });
  std::vector<Json> out = shown(run);
  // The start_tunnel, wait and stop_tunnel lines between the first six and last three lines are
  // only searched, not compared by position. Nine is the least needed for both comparisons below.
  ASSERT_GE(out.size(), 9u) << run.raw;
  // In order: signed out (false), the validated key's account, signed in (true), the account
  // again, the tunnel list unwrapped to a bare array, and the domains with both missing lists
  // filled as empty arrays.
  EXPECT_EQ(std::vector<Json>(out.begin(), out.begin() + 6),
            (std::vector<Json>{answer(false), answer(kMeAnswer), answer(true), answer(kMeAnswer),
                               answer(Json::array({{{"id", "t1"}, {"host", "a.tavlin.dev"}, {"url", "https://a.tavlin.dev"},
                                                    {"target", "localhost:3000"}, {"protocol", "http"},
                                                    {"started_at", "2026-01-01T00:00:00Z"}}})),
                               answer({{"apex", "tavlin.dev"}, {"reserved_subdomains", Json::array()},
                                       {"custom_domains", Json::array()}})}));
  // logout answers null, then auth_status is false and current_account is refused without a token.
  EXPECT_EQ(std::vector<Json>(out.end() - 3, out.end()),
            (std::vector<Json>{answer(nullptr), answer(false), error("Not signed in.")}));

  // The client was started with the stored token; its echo reaches the page as a log event.
  bool echoed = false;
  for (const auto& line : out) {
    if (line.value("event", "") == "tavlin://log" && line["payload"].is_string()) {
      // Parsing with exceptions off turns a log payload that is not JSON into a discarded value,
      // which is_object() rejects, so ordinary log text is skipped instead of aborting the test.
      Json echo = Json::parse(line["payload"].get<std::string>(), nullptr, false);
      if (echo.is_object() && echo.value("status", "") == "echo") {
        echoed = true;
        EXPECT_EQ(echo["env"]["TAVLIN_TOKEN"], key);
      }
    }
  }
  EXPECT_TRUE(echoed) << run.raw;
  // Nothing else the harness wrote carries the token: not the answers, not the log lines.
  for (const auto& line : run.lines) {
    // Log events are skipped here because the client's echo carries the token on purpose; every
    // other line, answers included, must not.
    if (line.value("event", "") == "tavlin://log") continue;
    EXPECT_THAT(line.dump(), Not(HasSubstr(key)));
  }
  EXPECT_FALSE(fs::exists(token_file()));  // logout removed it

  const auto& requests = api->requests();
  // Four requests: the key check's /api/me, current_account, list_tunnels and list_domains.
  // start_tunnel, stop_tunnel, logout and the signed-out current_account make none.
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> paths;
  for (const auto& request : requests) {
    paths.push_back(request["path"]);
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(tavlin_e2e::header(request, "Authorization"), "Bearer " + key);
    EXPECT_EQ(tavlin_e2e::header(request, "Accept"), "application/json");
    EXPECT_FALSE(tavlin_e2e::has_header(request, "User-Agent"));
  }
  EXPECT_THAT(paths, ElementsAre("/api/me", "/api/me", "/api/tunnels", "/api/domains"));
}

TEST_F(EndToEnd, TheStoredTokenFileIsPrivate) {
  auto api = service({{"GET /api/me", {{{"body", kMeReply}}}}});
  auto run = harness({R"({"invoke":"validate_and_store_api_key","args":{"token":"tvl_k"}})"});
  EXPECT_EQ(shown(run), std::vector<Json>{answer(kMeAnswer)});
  EXPECT_EQ(stored_token(), "tvl_k");
  struct stat info {};
  ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permissions, which must be read
  // and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EndToEnd, ARefusedKeyAnswersItsTextAndKeepsTheStoredToken) {
  // One reply per call, in order.
  auto api = service({{"GET /api/me",
                       {{{"status", 401}, {"body", kMeReply}},
                        {{"status", 403}},
                        {{"status", 500}, {"body", "{\"error\":\"down\"}"}},
                        {{"status", 200}, {"body", "<html>maintenance</html>"}, {"content_type", "text/html"}},
                        {{"status", 200}, {"body", ""}},
                        {{"status", 200}, {"body", {{"name", "no email"}}}}}}});
  store_token("tvl_old");
  // Seven keys for six scripted replies: the last is blank and must be refused before any request
  // is made.
  std::vector<std::string> keys = {"tvl_a", "tvl_b", "tvl_c", "tvl_d", "tvl_e", "tvl_f", " \t\n "};
  std::vector<std::string> input;
  for (const auto& key : keys) {
    input.push_back(Json{{"invoke", "validate_and_store_api_key"}, {"args", {{"token", key}}}}.dump());
  }
  // 401 maps to the rejection text even though a valid body came with it. 403 and 500 give the
  // status line and ignore the body. HTML, an empty body and an object without "email" all fail to
  // decode. The blank key gets the prompt text.
  EXPECT_EQ(shown(harness(input)), (std::vector<Json>{
                                       error("That API key was rejected."),
                                       error("Server returned 403 Forbidden"),
                                       error("Server returned 500 Internal Server Error"),
                                       error("error decoding response body"),
                                       error("error decoding response body"),
                                       error("error decoding response body"),
                                       error("Enter an API key."),
                                   }));
  // No refused or failed check replaced the key stored before the run.
  EXPECT_EQ(stored_token(), "tvl_old");
  EXPECT_EQ(api->requests().size(), 6u);  // none for the blank key
}

TEST_F(EndToEnd, SignedOutReadsMakeNoRequest) {
  auto api = service({{"GET /api/me", {{{"body", kMeReply}}}}});
  // A token file holding only whitespace is treated as no token, so every read fails locally,
  // auth_status is false and the service sees nothing.
  store_token(" \n\t ");  // blank counts as none
  EXPECT_EQ(shown(harness({R"({"invoke":"current_account"})", R"({"invoke":"list_tunnels"})",
                           R"({"invoke":"list_domains"})", R"({"invoke":"auth_status"})"})),
            (std::vector<Json>{error("Not signed in."), error("Not signed in."), error("Not signed in."), answer(false)}));
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(EndToEnd, ResourceListsAnswerTheServiceStatusAsItIs) {
  // The tunnel replies are an empty object (expected to answer an empty list), a 401, and "[]x",
  // whose trailing text makes decoding fail. Non-success statuses are passed through as "Server
  // returned" text rather than turned into sign-outs.
  auto api = service({{"GET /api/tunnels", {{{"status", 200}, {"body", Json::object()}}, {{"status", 401}}, {{"status", 200}, {"body", "[]x"}}}},
                      {"GET /api/domains", {{{"status", 404}}, {{"status", 418}}}},
                      {"GET /api/me", {{{"status", 502}}}}});
  // The trailing newline is stored on purpose; the headers checked below expect the token without
  // it.
  store_token("tvl_stored\n");
  EXPECT_EQ(shown(harness({
                R"({"invoke":"list_tunnels"})",
                R"({"invoke":"list_tunnels"})",
                R"({"invoke":"list_tunnels"})",
                R"({"invoke":"list_domains"})",
                R"({"invoke":"list_domains"})",
                R"({"invoke":"current_account"})",
            })),
            (std::vector<Json>{answer(Json::array()), error("Server returned 401 Unauthorized"),
                               error("error decoding response body"), error("Server returned 404 Not Found"),
                               error("Server returned 418 I'm a teapot"), error("Server returned 502 Bad Gateway")}));
  for (const auto& request : api->requests()) {
    EXPECT_EQ(tavlin_e2e::header(request, "Authorization"), "Bearer tvl_stored");
  }
}

TEST_F(EndToEnd, AnUnreachableServiceNamesTheRequestUrl) {
  std::string url;
  {
    // The service lives only inside this block; its URL is kept so the expected error can name it
    // after the process has stopped.
    auto api = service(Json::object());
    url = api->base_url();
  }  // stopped: its port now refuses connections
  // The connection error names the full request URL, the base URL plus /api/me, and a key that
  // could not be checked is not stored.
  EXPECT_EQ(shown(harness({R"({"invoke":"validate_and_store_api_key","args":{"token":"tvl_x"}})"})),
            std::vector<Json>{error("error sending request for url (" + url + "/api/me)")});
  EXPECT_FALSE(fs::exists(token_file()));
}

// The device start record. "extra" is not a declared key and must not reach the page. The zero
// interval and lifetime are passed through unadjusted, as the prompt below shows.
const Json kDeviceStart = {{"interval", 0},
                           {"user_code", "WDJB-MJHT"},
                           {"device_code", "dev-code-1"},
                           {"verification_url", "http://127.0.0.1:9/device?code=WDJB-MJHT"},
                           {"expires_in", 0},
                           {"extra", "skipped"}};

TEST_F(EndToEnd, DeviceLoginPromptsOpensTheBrowserPollsAndSignsIn) {
  const std::string token = "tvl_device_granted";
  // The first poll is pending with status 400. The second carries both a token and a pending
  // error, and the token wins.
  auto api = service({{"POST /api/cli/device/start", {{{"body", kDeviceStart}}}},
                      {"POST /api/cli/device/token",
                       {{{"status", 400}, {"body", {{"error", "authorization_pending"}}}},
                        {{"status", 200}, {"body", {{"access_token", token}, {"error", "authorization_pending"}}}}}}});
  auto run = harness({
      R"({"invoke":"login"})",
      R"({"invoke":"auth_status"})",
  });
  // The prompt carries the record as received: declared keys in order, numbers unadjusted.
  Json prompt = {{"device_code", "dev-code-1"},
                 {"user_code", "WDJB-MJHT"},
                 {"verification_url", "http://127.0.0.1:9/device?code=WDJB-MJHT"},
                 {"interval", 0},
                 {"expires_in", 0}};
  // The order is: the prompt event, the browser opening, the logged-in event, login's own null
  // answer, then auth_status true.
  EXPECT_EQ(shown(run), (std::vector<Json>{{{"event", "tavlin://login-prompt"}, {"payload", prompt}},
                                           {{"open_url", "http://127.0.0.1:9/device?code=WDJB-MJHT"}},
                                           {{"event", "tavlin://logged-in"}, {"payload", nullptr}},
                                           answer(nullptr),
                                           answer(true)}));
  EXPECT_EQ(stored_token(), token);
  // run.raw includes log lines too, so the granted token appears nowhere in the harness's output;
  // it goes only to the token file.
  EXPECT_THAT(run.raw, Not(HasSubstr(token)));

  const auto& requests = api->requests();
  // One start plus two polls. The pending reply led to a second poll rather than ending the login.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"], "/api/cli/device/start");
  EXPECT_EQ(tavlin_e2e::header(requests[0], "Accept"), "application/json");
  // Polls send only the device code as a JSON body, with neither Authorization nor Accept; the
  // start request, by contrast, sends Accept.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i]["method"], "POST");
    EXPECT_EQ(requests[i]["path"], "/api/cli/device/token");
    EXPECT_EQ(requests[i]["body"], R"({"device_code":"dev-code-1"})");
    EXPECT_EQ(tavlin_e2e::header(requests[i], "Content-Type"), "application/json");
    EXPECT_FALSE(tavlin_e2e::has_header(requests[i], "Authorization"));
    EXPECT_FALSE(tavlin_e2e::has_header(requests[i], "Accept"));
  }
}

TEST_F(EndToEnd, DeviceLoginEndingsWithoutAToken) {
  // Three logins in a row: the start is refused once, then each poll ends its flow.
  auto api = service({{"POST /api/cli/device/start", {{{"status", 404}}, {{"body", kDeviceStart}}}},
                      {"POST /api/cli/device/token",
                       {{{"body", {{"error", "access_denied"}}}},
                        {{"status", 500}, {"body", {{"error", "expired_token"}}}},
                        {{"status", 502}, {"body", "Bad Gateway"}}}}});
  store_token("tvl_before");
  auto run = harness({R"({"invoke":"login"})", R"({"invoke":"login"})", R"({"invoke":"login"})",
                      R"({"invoke":"login"})"});
  std::vector<Json> endings;
  int prompts = 0;
  for (const auto& line : shown(run)) {
    // Each of the four logins ends in exactly one answer or error line, and no login may reach the
    // logged-in event.
    if (line.contains("answer") || line.contains("error")) endings.push_back(line);
    if (line.value("event", "") == "tavlin://login-prompt") ++prompts;
    EXPECT_NE(line.value("event", ""), "tavlin://logged-in");
  }
  // The logins run side by side: which flow's poll takes which reply, and which answers first, is
  // theirs to race.
  EXPECT_THAT(endings, testing::UnorderedElementsAre(
                           error("HTTP status client error (404 Not Found) for url (" + api->base_url() +
                                 "/api/cli/device/start)"),
                           error("Login was denied."), error("Login code expired - try again."),
                           error("error decoding response body")));
  EXPECT_EQ(prompts, 3);
  // None of the failed logins touched the token stored before the run.
  EXPECT_EQ(stored_token(), "tvl_before");
}

// Through the whole start-up: facility calls pass the access check first.
TEST_F(EndToEnd, FacilityCallsPassTheAccessCheckOrAreRefusedBeforeRunning) {
  // "--run" takes the harness through the full start-up, so each plugin call meets the access
  // check. The allowed calls are the version, the settings store, event listening and opening an
  // https URL. The file URL, the URL with a named program, and the exit, clipboard, window and
  // unknown commands must be refused.
  auto run = harness(
      {
          R"({"invoke":"plugin:app|version"})",
          R"({"invoke":"plugin:store|load","args":{"path":"settings.json"}})",
          R"({"invoke":"plugin:store|set","args":{"rid":1,"key":"port","value":3000}})",
          R"({"invoke":"plugin:store|save","args":{"rid":1}})",
          R"({"invoke":"plugin:event|listen","args":{"event":"tavlin://ready","target":{"kind":"Any"},"handler":7}})",
          R"({"invoke":"plugin:opener|open_url","args":{"url":"https://tavlin.dev/docs?x=1"}})",
          R"({"invoke":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
          R"({"invoke":"plugin:opener|open_url","args":{"url":"https://tavlin.dev","with":"firefox"}})",
          R"({"invoke":"plugin:process|exit","args":{"code":3}})",
          R"({"invoke":"plugin:clipboard-manager|read_text"})",
          R"({"invoke":"plugin:window|close"})",
          R"({"invoke":"plugin:nothing|here"})",
          R"({"invoke":"auth_status"})",
      },
      {"--run"});
  std::vector<Json> out = shown(run);
  // Fourteen lines: thirteen replies plus the open_url record that comes before the allowed open's
  // null answer.
  ASSERT_EQ(out.size(), 14u) << run.raw;
  EXPECT_EQ(out[0], answer("2.2.1"));
  // load and listen answer numeric ids whose values are not fixed, so only their type is checked.
  EXPECT_TRUE(out[1]["answer"].is_number()) << out[1];
  EXPECT_EQ(out[2], answer(nullptr));
  EXPECT_EQ(out[3], answer(nullptr));
  EXPECT_TRUE(out[4]["answer"].is_number()) << out[4];
  EXPECT_EQ(std::vector<Json>(out.begin() + 5, out.end()),
            (std::vector<Json>{
                {{"open_url", "https://tavlin.dev/docs?x=1"}},
                answer(nullptr),
                error("Not allowed to open url file:///etc/passwd"),
                error("Not allowed to open url https://tavlin.dev with firefox"),
                error("Command plugin:process|exit not allowed"),
                error("Command plugin:clipboard-manager|read_text not allowed"),
                error("Command plugin:window|close not allowed"),
                error("Command plugin:nothing|here not allowed"),
                answer(false),
            }));
  // The refused exit did not end the process early: the last call was still answered, status 0.
  std::ifstream saved(root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop" / "settings.json");
  // The settings file existing with port 3000 shows that load, set and save actually ran, not just
  // answered.
  ASSERT_TRUE(saved) << "the store was not saved";
  Json settings = Json::parse(saved);
  EXPECT_EQ(settings["port"], 3000);
}

// The installed files under `dir`, path to content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories and other non-regular entries are skipped, so two maps compare equal exactly
    // when they hold the same files with the same bytes.
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), dir).string()] =
        std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  return files;
}

// The self-update facility through the access check, against a local update server. The harness
// runs from a copy in a temporary installation, which is what an update replaces.
class UpdateEndToEnd : public EndToEnd {
 protected:
  UpdateEndToEnd() {
    // The copy sits under the temporary root, so an install can replace it without touching the
    // built harness.
    install_ = root_ / "opt" / "Tavlin";
    fs::create_directories(install_);
    fs::path built = fs::path(TAVLIN_HARNESS).parent_path();
    fs::copy_file(TAVLIN_HARNESS, install_ / "tavlin_harness");
    // The icons are copied beside the harness; the release below has none, so their absence after
    // an update shows the old installation was replaced rather than overlaid.
    fs::copy(built / "icons", install_ / "icons", fs::copy_options::recursive);
    // As a release writes it: the marker lists the application's files.
    std::ofstream marker(install_ / ".self-update");
    marker << "unpacked from an update archive\n";
    // Lists every entry already under install_, directories included, after the marker's own
    // heading line.
    for (const auto& entry : fs::recursive_directory_iterator(install_))
      marker << "file: " << fs::relative(entry.path(), install_).string() << "\n";
  }

  // Serves the archive and a manifest naming it for both Linux architectures, with the signature
  // base64-encoded as the manifest carries it.
  void publish(const std::string& version, const std::string& archive, const std::string& signature) {
    server_.serve("/desktop/Tavlin.tar.gz", archive);
    Json manifest = {{"version", version},
                     {"notes", "Faster tunnels"},
                     {"pub_date", "2026-03-01T12:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", server_.url("/desktop/Tavlin.tar.gz")}, {"signature", tavlin_test::base64(signature)}}},
                       {"linux-aarch64", {{"url", server_.url("/desktop/Tavlin.tar.gz")}, {"signature", tavlin_test::base64(signature)}}}}}};
    server_.serve("/desktop/latest.json", manifest.dump(), "application/json");
  }

  static std::string release() {
    using Entry = tavlin_test::ArchiveEntry;
    // The release holds a one-line shell script in place of the harness, a RELEASE file and the
    // marker, all under one "Tavlin" directory.
    return tavlin_test::make_tar_gz({{"Tavlin", "", 0755, Entry::Type::Directory},
                                     {"Tavlin/tavlin_harness", "#!/bin/sh\necho 2.3.0\n", 0755},
                                     {"Tavlin/RELEASE", "2.3.0"},
                                     {"Tavlin/.self-update", "unpacked from an update archive\n"}});
  }

  // The installed harness in start-up mode, its updater pointed at the local server.
  std::vector<Json> run_installed(const std::vector<std::string>& input) {
    // Runs the installed copy rather than the built harness, pointing its updater at the local
    // manifest and the test key.
    auto run = tavlin_e2e::run_harness((install_ / "tavlin_harness").string(),
                                       {"--run", "--update-endpoint", server_.url("/desktop/latest.json"),
                                        "--update-pubkey", key_.settings_pubkey()},
                                       input, root_);
    // Exit status 2 is read as the harness refusing the updater options. The flag is set and an
    // empty list returned, and the tests then skip via SKIP_IF_NOT_POINTABLE, which must come
    // after this call.
    if (run.status == 2) {
      unsupported_ = true;
      return {};
    }
    EXPECT_EQ(run.status, 0) << run.raw;
    return shown(run);
  }

  tavlin_test::StandInUpdateServer server_;
  tavlin_test::SigningKey key_ = tavlin_test::SigningKey::generate();
  fs::path install_;
  bool unsupported_ = false;
};

// Skips the current test once run_installed has found that the updater cannot be redirected.
#define SKIP_IF_NOT_POINTABLE()                                                                     \
  if (unsupported_) GTEST_SKIP() << "the harness cannot point the updater at a local server " \
                                    "(--update-endpoint, --update-pubkey)"

TEST_F(UpdateEndToEnd, CheckAnswersANewerReleaseOrNull) {
  std::string archive = release();
  // The installed harness reports version 2.2.1, so a manifest with the same version must answer
  // null.
  publish("2.2.1", archive, key_.sign(archive));
  auto same = run_installed({R"({"invoke":"plugin:updater|check"})"});
  SKIP_IF_NOT_POINTABLE();
  EXPECT_EQ(same, std::vector<Json>{answer(nullptr)});

  publish("2.3.0", archive, key_.sign_release(archive, "2.3.0"));
  EXPECT_EQ(run_installed({R"({"invoke":"plugin:updater|check"})"}),
            std::vector<Json>{answer({{"rid", 1}, {"currentVersion", "2.2.1"}, {"version", "2.3.0"},
                                      {"date", "2026-03-01T12:00:00Z"}, {"body", "Faster tunnels"}})});
  // Neither check fetched the archive; only the manifest was requested.
  EXPECT_EQ(server_.requests("/desktop/Tavlin.tar.gz"), 0);  // a check downloads nothing
}

TEST_F(UpdateEndToEnd, ABadSignatureInstallsNothing) {
  std::string archive = release();
  auto before = files_under(install_);
  struct Case {
    std::string signature;
    std::string text;
  };
  // Two failures: a signature over other bytes made with the right key, and a valid signature over
  // the archive made with a fresh, unknown key.
  const std::vector<Case> cases = {
      {key_.sign("another file"), "the update signature does not verify: the download is not the file that was signed"},
      {tavlin_test::SigningKey::generate().sign(archive), "the update was signed with another key"},
  };
  for (const auto& c : cases) {
    publish("2.3.0", archive, c.signature);
    auto out = run_installed({
        R"({"invoke":"plugin:updater|check"})",
        R"({"invoke":"plugin:updater|download_and_install","args":{"rid":1,"onEvent":4}})",
    });
    SKIP_IF_NOT_POINTABLE();
    ASSERT_FALSE(out.empty());
    // The check itself still succeeds; the signature is only judged when download_and_install
    // fetches the archive.
    EXPECT_TRUE(out.front().contains("answer")) << out.front();
    ASSERT_TRUE(out.back().contains("error")) << out.back();
    EXPECT_THAT(out.back()["error"].get<std::string>(), ::testing::StartsWith(c.text));
    // A failed verification leaves every file and its content exactly as before.
    EXPECT_EQ(files_under(install_), before);
  }
}

TEST_F(UpdateEndToEnd, AVerifiedReleaseReplacesTheInstallation) {
  std::string archive = release();
  publish("2.3.0", archive, key_.sign_release(archive, "2.3.0"));
  auto out = run_installed({
      R"({"invoke":"plugin:updater|check"})",
      R"({"invoke":"plugin:updater|download_and_install","args":{"rid":1,"onEvent":4}})",
  });
  SKIP_IF_NOT_POINTABLE();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), answer(nullptr));
  // The download's progress went to the page's channel, Started first and Finished last.
  std::vector<std::string> events;
  for (const auto& line : out) {
    if (line.contains("page_message")) {
      // Handler 4 is the onEvent channel passed to download_and_install, so every progress message
      // must be addressed to it.
      EXPECT_EQ(line["page_message"]["handler"], 4);
      events.push_back(line["page_message"]["message"]["event"]);
    }
  }
  // At least three events: Started, one or more progress steps, and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");
  // The installation now holds exactly the release's three files: the copied harness was replaced
  // and the icons are gone.
  EXPECT_EQ(files_under(install_), (std::map<std::string, std::string>{{".self-update", "unpacked from an update archive\n"},
                                                                       {"RELEASE", "2.3.0"},
                                                                       {"tavlin_harness", "#!/bin/sh\necho 2.3.0\n"}}));
}

}  // namespace

namespace {

TEST_F(EndToEnd, NoWayOfEndingTheApplicationLeavesItsClientRunning) {
  struct Case {
    const char* how;
    std::string input;  // sent to end it, or ""
    int signal;         // sent to end it, or 0
  };
  // The tray's quit and five signals. SIGKILL cannot be caught by the application, and SIGABRT is
  // used for a crash.
  const Case cases[] = {
      {"quit from the tray", R"({"menu":"quit"})", 0},
      {"SIGTERM", "", SIGTERM},
      {"SIGINT", "", SIGINT},
      {"SIGHUP", "", SIGHUP},
      {"SIGKILL", "", SIGKILL},
      {"a crash", "", SIGABRT},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Marks this run's processes, so that only its own client is looked for.
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++run);
    ::setenv("TAVLIN_E2E_RUN", id.c_str(), 1);
    tavlin_e2e::LiveHarness app(TAVLIN_HARNESS, {});
    app.send(R"({"invoke":"start_tunnel","args":{"config":{"protocol":"http","port":3000}}})");
    // The tunnel must report ready before the client is looked up, so that exactly one marked
    // client is running.
    ASSERT_TRUE(app.wait_for([](const Json& line) { return line.value("event", "") == "tavlin://ready"; }));
    ::unsetenv("TAVLIN_E2E_RUN");
    // The client is found by its name and the marker in its environment; if not exactly one
    // matches, the case stops before anything is ended.
    std::vector<pid_t> clients = tavlin_e2e::processes_with("tavlin", "TAVLIN_E2E_RUN=" + id);
    ASSERT_EQ(clients.size(), 1u);

    if (!c.input.empty()) app.send(c.input);
    // Signals are sent to the application only; the client must end as a result, whether the
    // application quit cleanly or was killed.
    if (c.signal != 0) ::kill(app.pid(), c.signal);
    EXPECT_NE(app.wait(), -1);
    // Checks the client recorded before the ending, not a fresh search, so a client that has
    // already disappeared still counts.
    EXPECT_TRUE(tavlin_e2e::ends(clients.front()));
  }
}

}  // namespace
