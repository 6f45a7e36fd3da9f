// The account commands against the stand-in account service.

#include <fstream>

#include "account_fixture.hpp"
#include "tavlin_test/ports.hpp"

namespace tavlin_desktop_lib::testing {
namespace {

using tunnel::Done;
// Carries an unknown key and a team with only a name, to show what the answer keeps and fills in.
constexpr const char* kMe = R"({"email":"ada@example.com","current_team":{"name":"T"},"extra":[1,2]})";
// The normalised account: unknown keys are gone, the missing name, slug and plan are null, and
// abilities defaults to an empty list.
constexpr const char* kMeAnswer =
    R"({"email":"ada@example.com","name":null,"current_team":{"name":"T","slug":null,"plan":null},"abilities":[]})";
// The extra "x" key must not appear in the listed tunnel.
constexpr const char* kTunnel =
    R"({"id":"t1","host":"h","url":"https://h","target":"localhost:3000","protocol":"http","started_at":"now","x":1})";

// Plain functions, so they fit the function pointer in ReplyCase and the initializer lists the
// tests loop over.
void current(tavlin_shell::App& app, Done<Json> done) { tunnel::current_account(app, std::move(done)); }
void tunnels(tavlin_shell::App& app, Done<Json> done) { tunnel::list_tunnels(app, std::move(done)); }
void domains(tavlin_shell::App& app, Done<Json> done) { tunnel::list_domains(app, std::move(done)); }

// Folds success and failure into one string, so a single EXPECT_EQ checks either outcome.
std::string answer_text(const tavlin_base::Result<Json>& answer) {
  return answer.ok() ? answer->dump() : "error: " + answer.error();
}

using tavlin_test::closed_port;

// The variable is used only when it holds something other than whitespace (the no-break space
// counts as whitespace) and is valid UTF-8; otherwise the default base comes back. A usable value
// is returned exactly as given, surrounding spaces and trailing slash included.
TEST(ApiBase, ReadsTheVariableOnEveryCall) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "https://api.tavlin.dev"},
      {"", "https://api.tavlin.dev"},
      {" \t\n\u00a0", "https://api.tavlin.dev"},
      {"http://x\xff", "https://api.tavlin.dev"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"  http://spaced  ", "  http://spaced  "},
  };
  // Changing the variable between calls and seeing each new value proves nothing is cached.
  for (const auto& [value, base] : cases) {
    if (value) {
      ::setenv("TAVLIN_API_URL", value->c_str(), 1);
    } else {
      ::unsetenv("TAVLIN_API_URL");
    }
    EXPECT_EQ(tunnel::api_base(), base) << (value ? *value : "unset");
  }
  ::unsetenv("TAVLIN_API_URL");
}

// No token, a token of only whitespace, and a token holding CR LF all fail before anything is
// sent, as the empty request log at the end shows.
TEST_F(AccountService, WithoutAUsableTokenNothingIsRequested) {
  for (auto command : {current, tunnels, domains}) {
    auto answer = call(command);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Not signed in.");
  }
  std::filesystem::create_directories(home.cli_home());
  std::ofstream(home.cli_home() / "token") << " \n\t ";
  EXPECT_EQ(answer_text(call(current)), "error: Not signed in.");
  // A token that would add a header of its own to the request.
  std::ofstream(home.cli_home() / "token") << "tok\r\nX-Injected: yes\n";
  // The header-splitting token is refused when the request is built, giving "builder error".
  for (auto command : {current, tunnels, domains}) EXPECT_EQ(answer_text(call(command)), "error: builder error");
  EXPECT_TRUE(service.requests().empty());
}

// Every command sends exactly the host, authorization and accept headers, with the token as a
// bearer token.
TEST_F(AccountService, SendsTheBearerTokenAndAcceptOnlyAndAnswersNormalisedRecords) {
  store("tok-1");
  service.script("GET", "/api/me", {Reply(200, kMe)});
  service.script("GET", "/api/tunnels", {Reply(200, std::string(R"({"tunnels":[)") + kTunnel + "]}")});
  service.script("GET", "/api/domains",
                 {Reply(200, R"({"apex":"a.dev","reserved_subdomains":[{"subdomain":"s","host":"s.a.dev"}],"custom_domains":[]})")});

  EXPECT_EQ(answer_text(call(current)), kMeAnswer);
  EXPECT_EQ(answer_text(call(tunnels)),
            R"([{"id":"t1","host":"h","url":"https://h","target":"localhost:3000","protocol":"http","started_at":"now"}])");
  EXPECT_EQ(answer_text(call(domains)),
            R"({"apex":"a.dev","reserved_subdomains":[{"subdomain":"s","host":"s.a.dev"}],"custom_domains":[]})");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* paths[] = {"/api/me", "/api/tunnels", "/api/domains"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, paths[i]);
    // Comparing the whole set of names means any extra header the client added would fail this.
    EXPECT_EQ(header_names(requests[i]), (std::set<std::string>{"host", "authorization", "accept"}));
    EXPECT_EQ(*requests[i].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(*requests[i].header("Accept"), "application/json");
  }
}

struct ReplyCase {
  void (*command)(tavlin_shell::App&, Done<Json>);
  const char* path;
  Reply reply;
  std::string answer;
};

// A 401 means a rejected key only for the account command; the other commands report it as a plain
// status. Any 2xx counts as success, 299 included, and 599 gets "<unknown status code>". A tunnels
// body of {} reads as an empty list while a null list fails, and a domains body of {} fills in
// defaults while a null apex fails. The two last bodies are 64 << 20 = 67,108,864 bytes each.
TEST_F(AccountService, StatusAndBodyRulesPerCommand) {
  store("tok");
  const std::string decode = "error: error decoding response body";
  const ReplyCase cases[] = {
      {current, "/api/me", Reply(401, kMe), "error: That API key was rejected."},
      {current, "/api/me", Reply(403, kMe), "error: Server returned 403 Forbidden"},
      {current, "/api/me", Reply(500), "error: Server returned 500 Internal Server Error"},
      {current, "/api/me", Reply(299, kMe), kMeAnswer},
      {current, "/api/me", Reply(200), decode},
      {current, "/api/me", Reply(200, "<html>"), decode},
      {current, "/api/me", Reply(200, R"({"name":"N"})"), decode},
      {current, "/api/me", Reply(200, R"({"email":"E","current_team":{"slug":"s"}})"), decode},
      {tunnels, "/api/tunnels", Reply(401), "error: Server returned 401 Unauthorized"},
      {tunnels, "/api/tunnels", Reply(404, "{}"), "error: Server returned 404 Not Found"},
      {tunnels, "/api/tunnels", Reply(200, "{}"), "[]"},
      {tunnels, "/api/tunnels", Reply(200, R"({"tunnels":[]})"), "[]"},
      {tunnels, "/api/tunnels", Reply(200, R"({"tunnels":null})"), decode},
      {tunnels, "/api/tunnels", Reply(200, R"({"tunnels":[{"id":1}]})"), decode},
      {tunnels, "/api/tunnels", Reply(200, ""), decode},
      {domains, "/api/domains", Reply(200, "{}"), R"({"apex":"","reserved_subdomains":[],"custom_domains":[]})"},
      {domains, "/api/domains", Reply(200, R"({"apex":null})"), decode},
      {domains, "/api/domains", Reply(503), "error: Server returned 503 Service Unavailable"},
      {domains, "/api/domains", Reply(599), "error: Server returned 599 <unknown status code>"},
      // A reply far beyond any real one is not read into memory.
      {tunnels, "/api/tunnels", Reply(200, R"({"tunnels":[],"unused":")" + std::string(64 << 20, 'a') + "\"}"), decode},
      {tunnels, "/api/tunnels", Reply(500, std::string(64 << 20, 'a')), "error: Server returned 500 Internal Server Error"},
  };
  // One reply is scripted and one call made per case, so each case sees only its own reply.
  for (const auto& c : cases) {
    service.script("GET", c.path, {c.reply});
    EXPECT_EQ(answer_text(call(c.command)), c.answer) << c.path << " " << c.reply.status << " " << c.reply.body.substr(0, 80);
  }
}

// The base URL is joined as given: a trailing slash turns the path into "//api/tunnels", and the
// unreachable port's error names the full URL.
TEST_F(AccountService, UnreachableServiceAndTrailingSlash) {
  store("tok");
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("TAVLIN_API_URL", down.c_str(), 1);
  EXPECT_EQ(answer_text(call(current)), "error: error sending request for url (" + down + "/api/me)");
  EXPECT_EQ(answer_text(call(domains)), "error: error sending request for url (" + down + "/api/domains)");

  ::setenv("TAVLIN_API_URL", (service.base_url() + "/").c_str(), 1);
  (void)call(tunnels);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "//api/tunnels");
}

// Whitespace-only keys, ideographic space included, are refused outright; CR LF or NUL fail as the
// request is built. In both cases nothing is stored or sent.
TEST_F(AccountService, ApiKeyIsTrimmedCheckedAndStoredOnlyWhenAccepted) {
  auto save = [this](std::string key) {
    return call([key](tavlin_shell::App& app, Done<Json> done) {
      tunnel::validate_and_store_api_key(app, key, std::move(done));
    });
  };
  EXPECT_EQ(answer_text(save(" \t\u3000 ")), "error: Enter an API key.");
  for (const std::string& injected : {std::string("abc\r\nX-Injected: yes"), std::string("abc\0def", 7)}) {
    EXPECT_EQ(answer_text(save(injected)), "error: builder error");
  }
  EXPECT_FALSE(stored());
  EXPECT_TRUE(service.requests().empty());

  store("old-key");
  // Replies are taken in order, one per save: rejection, server error, then a body that is not an
  // account.
  service.script("GET", "/api/me", {Reply(401), Reply(500), Reply(200, "[]"), Reply(200, kMe)});
  EXPECT_EQ(answer_text(save("bad-key")), "error: That API key was rejected.");
  EXPECT_EQ(answer_text(save("bad-key")), "error: Server returned 500 Internal Server Error");
  EXPECT_EQ(answer_text(save("bad-key")), "error: error decoding response body");
  // None of the three failures touches the key that was already stored.
  EXPECT_EQ(stored(), "old-key");

  // Surrounding newline, spaces and no-break space are trimmed before the key is sent and stored.
  EXPECT_EQ(answer_text(save("\n  new-key \u00a0")), kMeAnswer);
  EXPECT_EQ(stored(), "new-key");
  EXPECT_EQ(*service.requests().back().header("Authorization"), "Bearer new-key");
}

// A directory where the token file belongs makes the store fail after the service has accepted the
// key; the error must not carry the account's email.
TEST_F(AccountService, AcceptedKeyThatCannotBeStoredGivesNoAccount) {
  std::filesystem::create_directories(home.cli_home() / "token");  // a directory where the file belongs
  service.script("GET", "/api/me", {Reply(200, kMe)});
  auto answer = call([](tavlin_shell::App& app, Done<Json> done) {
    tunnel::validate_and_store_api_key(app, "key", std::move(done));
  });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().find("ada@example.com"), std::string::npos);
  EXPECT_EQ(service.requests().size(), 1u);
}

// The token goes through a server error, a success, a 401, a domains call and an unreachable host;
// it must appear in no answer and no captured log line.
TEST_F(AccountService, TheTokenNeverReachesTheLogOrAnAnswer) {
  LogCapture log;
  const std::string secret = "tvl_secret_9f8e7d";
  store(secret);
  service.script("GET", "/api/me", {Reply(500), Reply(200, kMe)});
  service.script("GET", "/api/tunnels", {Reply(401)});
  std::vector<std::string> answers;
  for (auto command : {current, current, tunnels, domains}) answers.push_back(answer_text(call(command)));
  ::setenv("TAVLIN_API_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  answers.push_back(answer_text(call(current)));
  for (const auto& answer : answers) EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
  // A non-empty capture shows the search below ran over real output.
  EXPECT_GT(log.size(), 0u);
  EXPECT_FALSE(log.mentions(secret));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tavlin_desktop_lib::testing
