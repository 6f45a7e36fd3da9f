// The client's output-line parser and the largest account reply the page polls for.
#include <benchmark/benchmark.h>

#include <string>

#include "tavlin_desktop_core/cli_event.hpp"
#include "tavlin_desktop_core/records.hpp"
#include "tavlin_desktop_core/text.hpp"

namespace tdc = tavlin_desktop_core;

namespace {

// The same line is parsed on every iteration. DoNotOptimize keeps the parsed result from being
// dropped, and the byte and item counts give bytes per second and lines per second.
void parse_line(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(tdc::parse_cli_line(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetItemsProcessed(state.iterations());
}

// A ready line with all four strings, inspector included, so the Ready event is built with an
// inspector value.
BENCHMARK_CAPTURE(parse_line, ready,
                  std::string(R"({"status":"ready","url":"https://quiet-river-42.tavlin.dev",)"
                              R"("host":"quiet-river-42.tavlin.dev","target":"localhost:3000",)"
                              R"("inspector":"http://127.0.0.1:4040"})"
                              "\n"));
// An error line carrying both message and code. make_event prefers message, so code is read but
// not used.
BENCHMARK_CAPTURE(parse_line, error,
                  std::string(R"({"status":"error","message":"subdomain is reserved by another )"
                              R"(account","code":"E_SUBDOMAIN_TAKEN"})"
                              "\n"));
// A status that is neither ready nor error becomes an Other event holding the trimmed line. Its
// number values only reset the slots of their keys.
BENCHMARK_CAPTURE(parse_line, other,
                  std::string(R"({"status":"request","method":"GET","path":"/api/items?page=2",)"
                              R"("code":200,"duration_ms":12.5})"
                              "\n"));
// Plain log text: 'F' is not a byte a JSON value can start with, so parse_trimmed rejects it
// before the JSON reader runs.
BENCHMARK_CAPTURE(parse_line, not_json,
                  std::string("Forwarding https://quiet-river-42.tavlin.dev -> localhost:3000\n"));

// entries / 2 reserved subdomains, then the remainder as custom domains: 1000 gives 500 and 500,
// while 7 gives 3 and 4. A comma is written only before elements after the first. created_at and
// verified are not fields of the records, so the reader must skip them.
std::string domains_body(int entries) {
  std::string body = R"({"apex":"tavlin.dev","reserved_subdomains":[)";
  for (int i = 0; i < entries / 2; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) body += ',';
    body += R"({"subdomain":"team-app-)" + n + R"(","host":"team-app-)" + n +
            R"(.tavlin.dev","created_at":"2024-05-01T12:00:00Z"})";
  }
  body += R"(],"custom_domains":[)";
  for (int i = 0; i < entries - entries / 2; ++i) {
    if (i > 0) body += ',';
    body += R"({"hostname":"service-)" + std::to_string(i) + R"(.example.com","verified":true})";
  }
  body += "]}";
  return body;
}

// 1,000 entries: 500 reserved subdomains and 500 custom domains.
void read_domains_1000(benchmark::State& state) {
  // Built once, outside the timed loop, so only read_domains_response is measured.
  const std::string body = domains_body(1000);
  for (auto _ : state) benchmark::DoNotOptimize(tdc::read_domains_response(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(read_domains_1000);

void write_domains_1000(benchmark::State& state) {
  // Read once before timing. Each iteration converts the record to ordered_json through its
  // to_json and then writes compact text, so both steps are timed.
  const auto domains = tdc::read_domains_response(domains_body(1000));
  for (auto _ : state) benchmark::DoNotOptimize(tdc::compact_json(*domains));
}
BENCHMARK(write_domains_1000);

}  // namespace

BENCHMARK_MAIN();
