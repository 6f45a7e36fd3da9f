/*
 * Checks the HTTP status texts: known codes read as "code phrase", codes without a phrase read as
 * "<unknown status code>", exactly 62 codes in 0–999 have a phrase, and status_error wraps the
 * text with its client or server class and the url.
 */
#include <gtest/gtest.h>

#include "tavlin_shell/http.hpp"

namespace tavlin_shell::http {
namespace {

TEST(StatusText, KnownCodesUseTheClientsPhrases) {
  const std::pair<int, const char*> cases[] = {
      {100, "100 Continue"},
      {203, "203 Non Authoritative Information"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
  };
  // Streaming the code into the expectation names the failing code when a phrase differs.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(StatusText, CodesWithoutAPhrase) {
  for (int code : {104, 209, 306, 419, 420, 427, 430, 509, 512, 599, 999}) {
    EXPECT_EQ(status_text(code), std::to_string(code) + " <unknown status code>");
  }
}

TEST(StatusText, KnowsExactlySixtyTwoCodes) {
  int known = 0;
  // Every code from 0 to 999 is probed, so adding or dropping any phrase changes this count.
  for (int code = 0; code < 1000; ++code) known += reason_phrase(code).has_value() ? 1 : 0;
  EXPECT_EQ(known, 62);
}

TEST(StatusError, ClientAndServerErrorsNameTheUrl) {
  EXPECT_EQ(status_error(404, "http://h/api/cli/device/start"),
            "HTTP status client error (404 Not Found) for url (http://h/api/cli/device/start)");
  EXPECT_EQ(status_error(503, "http://h/x"), "HTTP status server error (503 Service Unavailable) for url (http://h/x)");
  // 599 has no phrase yet is still a server error, so the class follows the code's range, not
  // whether a phrase was found.
  EXPECT_EQ(status_error(599, "u"), "HTTP status server error (599 <unknown status code>) for url (u)");
}

}  // namespace
}  // namespace tavlin_shell::http
