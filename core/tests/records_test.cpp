/*
 * Tests the three reply readers, each of which takes a body as an object or as a positional array
 * and either fails or gives a record that compact_json writes back as the answer in a fixed key
 * order. The global operator new and delete are replaced to count live heap bytes and their peak,
 * so a test can bound how much one read allocates. check runs one reader on a Case and compares
 * the written answer, or expects failure when the answer is nullptr.
 */
#include "tavlin_desktop_core/records.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tavlin_desktop_core/record_reading.hpp"
#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;
using Json = nlohmann::ordered_json;

// The most that this test program's allocations held at once, since the last reset.
namespace heap {
// Counts usable block sizes from malloc_usable_size rather than requested sizes, so new and delete
// add and subtract the same amount for each block.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
// Sets the peak to what is live now, so a later peak minus live measures only the rise during one
// read.
void reset_peak() { peak = live.load(); }
}  // namespace heap

void* operator new(std::size_t size) {
  // A zero-byte request asks malloc for one byte, so each call still gets its own block.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = heap::live += ::malloc_usable_size(p);
  // Raises peak to now only when now is larger. A failed compare_exchange_weak reloads seen, and
  // the loop ends once peak is at least now.
  for (std::size_t seen = heap::peak; now > seen && !heap::peak.compare_exchange_weak(seen, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size is read before free, because the block cannot be queried afterwards.
  heap::live -= ::malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A reply body and the answer the page receives for it; nullptr when the reply is unreadable.
struct Case {
  std::string body;
  const char* answer;
};

// On an expected failure only ok() is checked, not the message. A failed ASSERT returns from check
// alone, so the calling loop goes on to the next case.
template <class Read, class Write>
void check(const Case& c, Read read, Write write) {
  const auto result = read(c.body);
  if (c.answer == nullptr) {
    EXPECT_FALSE(result.ok()) << c.body;
    return;
  }
  ASSERT_TRUE(result.ok()) << c.body << ": " << result.error();
  EXPECT_EQ(write(*result), c.answer) << c.body;
}

// email must be a string and appear once; name is a string or null; current_team is null, an
// object with a required name, or a three-element array; abilities must be an array of strings.
// Unknown keys are skipped even when repeated, and keys match case-sensitively. The array form is
// [email, name, current_team, abilities] with at most four entries. Trailing text, a NUL or a
// leading byte-order mark fails the read.
TEST(MeResponse, ReadAndAnswered) {
  const Case cases[] = {
      {R"({"email":"E"})", R"({"email":"E","name":null,"current_team":null,"abilities":[]})"},
      {R"({"abilities":["a","b"],"name":"N","email":"not an address","current_team":null})",
       R"({"email":"not an address","name":"N","current_team":null,"abilities":["a","b"]})"},
      {R"({"email":"E","current_team":{"name":"T"}})",
       R"({"email":"E","name":null,"current_team":{"name":"T","slug":null,"plan":null},"abilities":[]})"},
      {R"({"email":"E","current_team":["T","s","p"]})",
       R"({"email":"E","name":null,"current_team":{"name":"T","slug":"s","plan":"p"},"abilities":[]})"},
      {R"({"email":"E","extra":1,"extra":2,"Email":3})",
       R"({"email":"E","name":null,"current_team":null,"abilities":[]})"},
      // Escapes in keys are resolved before comparing.
      {R"({"em\u0061il":"E\u00e9"})",
       "{\"email\":\"E\u00e9\",\"name\":null,\"current_team\":null,\"abilities\":[]}"},
      {R"(["E"])", R"({"email":"E","name":null,"current_team":null,"abilities":[]})"},
      {R"(["E",null,null,["x"]])", R"({"email":"E","name":null,"current_team":null,"abilities":["x"]})"},
      {"{\"email\":\"E\"} \t\r\n", R"({"email":"E","name":null,"current_team":null,"abilities":[]})"},
      {R"({"email":"E","abilities":null})", nullptr},
      {R"({"email":"E","abilities":[1]})", nullptr},
      {R"({"email":"E","current_team":{"slug":"s"}})", nullptr},
      {R"({"email":"E","current_team":{"name":"T","name":"U"}})", nullptr},
      {R"({"email":"E","current_team":"T"})", nullptr},
      {R"({"email":"E","email":"F"})", nullptr},
      {R"({"name":"N"})", nullptr},
      {R"({"email":7})", nullptr},
      {R"({"email":null})", nullptr},
      {R"({"email":"E","name":false})", nullptr},
      {"[]", nullptr},
      {R"(["E",null,null,[],5])", nullptr},
      {R"("E")", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {R"({"email":"E"} x)", nullptr},
      {R"({"email":"E"}{})", nullptr},
      {R"({"email":"E","extra":[1,})", nullptr},  // skipped values must still be JSON
      {std::string("{\"email\":\"E\"}\0junk", 18), nullptr},
      {std::string("{\"email\":\"E\"}\0", 14), nullptr},
      {"\xEF\xBB\xBF{\"email\":\"E\"}", nullptr},
  };
  for (const Case& c : cases) {
    check(c, tdc::read_me_response, [](const tdc::MeResponse& me) { return tdc::compact_json(me); });
  }
}

// A missing tunnels key and a bare [] both give an empty list, but null is refused. Each tunnel
// needs all six strings. Its array form runs id, host, url, target, protocol, started_at, so
// ["2","h","u","t","tcp","s"] has host "h" and protocol "tcp".
TEST(TunnelsResponse, ReadAndAnsweredAsABareList) {
  const Case cases[] = {
      {R"({"tunnels":[]})", "[]"},
      {"{}", "[]"},
      {"[]", "[]"},
      {R"({"tunnels":[{"started_at":"S","protocol":"udp","target":"T","url":"U","host":"H","id":"1","x":0},["2","h","u","t","tcp","s"]]})",
       R"([{"id":"1","host":"H","url":"U","target":"T","protocol":"udp","started_at":"S"},{"id":"2","host":"h","url":"u","target":"t","protocol":"tcp","started_at":"s"}])"},
      {R"({"tunnels":null})", nullptr},
      {R"({"tunnels":[{"id":1,"host":"H","url":"U","target":"T","protocol":"p","started_at":"S"}]})",
       nullptr},
      {R"({"tunnels":[{"id":"1","host":"H","url":"U","target":"T","protocol":"p"}]})", nullptr},
      {R"({"tunnels":[["1","h","u"]]})", nullptr},
      {R"({"tunnels":[["1","h","u","t","p","s","x"]]})", nullptr},
      {R"([[],[]])", nullptr},
  };
  for (const Case& c : cases) {
    check(c, tdc::read_tunnels_response,
          [](const tdc::TunnelsResponse& t) { return tdc::compact_json(t.tunnels); });
  }
}

// Every field takes a default when absent (apex empty, both lists empty), but null is refused. A
// reserved subdomain needs both subdomain and host. A custom domain needs its hostname exactly
// once, written as an object or as a one-element array.
TEST(DomainsResponse, ReadAndAnswered) {
  const Case cases[] = {
      {"{}", R"({"apex":"","reserved_subdomains":[],"custom_domains":[]})"},
      {"[]", R"({"apex":"","reserved_subdomains":[],"custom_domains":[]})"},
      {R"({"custom_domains":[{"hostname":"a.example"},["b.example"]],"apex":"tavlin.dev","reserved_subdomains":[{"host":"x.tavlin.dev","subdomain":"x"}]})",
       R"({"apex":"tavlin.dev","reserved_subdomains":[{"subdomain":"x","host":"x.tavlin.dev"}],"custom_domains":[{"hostname":"a.example"},{"hostname":"b.example"}]})"},
      {R"({"apex":null})", nullptr},
      {R"({"reserved_subdomains":null})", nullptr},
      {R"({"custom_domains":[{}]})", nullptr},
      {R"({"reserved_subdomains":[["x"]]})", nullptr},
      {R"({"custom_domains":[{"hostname":"a","hostname":"b"}]})", nullptr},
      {R"(["a",[],[],1])", nullptr},
  };
  for (const Case& c : cases) {
    check(c, tdc::read_domains_response,
          [](const tdc::DomainsResponse& d) { return tdc::compact_json(d); });
  }
}

TEST(ReplyBody, NestingIsBounded) {
  // Builds {"email":"E","x":[[...]]} with depth brackets each way. max_reply_depth - 1 of them
  // still read, max_reply_depth do not, and a depth of 100000 fails as well.
  const auto nested = [](std::size_t depth) {
    return R"({"email":"E","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(tdc::read_me_response(nested(tdc::max_reply_depth - 1)).ok());
  EXPECT_FALSE(tdc::read_me_response(nested(tdc::max_reply_depth)).ok());
  EXPECT_FALSE(tdc::read_me_response(nested(100000)).ok());
}

// What a reader does not use is skipped unbuilt, and a value that cannot fit its field ends the
// read at once: a reply costs about its own size, never a tree many times larger.
TEST(ReplyBody, UnusedValuesAreNotBuilt) {
  // numbers(n) writes n ones, each followed by a comma, then turns the last comma into the closing
  // bracket, so n = 3 gives [1,1,1].
  const auto numbers = [](std::size_t count) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += "1,";
    list.back() = ']';
    return list;
  };
  // Each key is distinct, k0 up to k(n-1), so no duplicate-key rule ends the read early.
  const auto members = [](std::size_t count) {
    std::string object = "{";
    for (std::size_t i = 0; i < count; ++i) object += "\"k" + std::to_string(i) + "\":{},";
    object.back() = '}';
    return object;
  };
  const std::string big = numbers(1 << 20);  // 2 MiB of JSON
  const std::string tunnel =
      R"("id":"t","host":"h","url":"u","target":"x","protocol":"http","started_at":"s")";
  struct Row {
    std::string body;
    bool (*read)(std::string_view);
    bool readable;
  };
  // Lambdas without captures convert to the plain function pointer that Row holds. Each one passes
  // the body as a view, so no copy is added to the measured peak.
  const auto me = [](std::string_view b) { return tdc::read_me_response(b).ok(); };
  const auto tunnels = [](std::string_view b) { return tdc::read_tunnels_response(b).ok(); };
  const auto domains = [](std::string_view b) { return tdc::read_domains_response(b).ok(); };
  const Row rows[] = {
      {R"({"email":"E","unused":)" + big + "}", me, true},
      {R"({"unused":)" + members(100000) + R"(,"email":"E"})", me, true},
      {R"({"email":"E","current_team":{"name":"T","unused":)" + big + "}}", me, true},
      {R"({"tunnels":[{)" + tunnel + R"(,"unused":)" + big + "}]}", tunnels, true},
      {R"({"apex":"a","custom_domains":[{"hostname":"h","unused":)" + big + "}]}", domains, true},
      // Values in the wrong place fail as soon as they begin.
      {R"({"email":"E","abilities":[)" + big + "]}", me, false},
      {R"({"email":)" + big + "}", me, false},
      {R"({"tunnels":)" + members(100000) + "}", tunnels, false},
      {R"(["E",null,null,[],)" + big + "]", me, false},
  };
  for (const Row& row : rows) {
    heap::reset_peak();
    const std::size_t before = heap::live;
    EXPECT_EQ(row.read(row.body), row.readable) << row.body.substr(0, 60);
    // The rise in live heap during one read must stay under a quarter of the body size, which for
    // the 2 MiB list is about 512 KiB.
    EXPECT_LT(heap::peak - before, row.body.size() / 4) << row.body.substr(0, 60);
  }
}

}  // namespace
