// Looking up and decompressing the embedded page document and script, per call.
#include <benchmark/benchmark.h>

#include <string>

#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/embedded_page.hpp"

namespace {

using namespace tavlin_shell::assets;

// A function-local static, so the table is built from the embedded page on first use only, and the
// timed loops measure lookups, not construction.
const EmbeddedAssets& assets() {
  static const EmbeddedAssets instance(embedded_page());
  return instance;
}

// The page's one module script, whatever tag the page build gave it.
std::string script_key() {
  // Takes the first key under /assets/ that ends in .js. An empty result (no such entry) makes
  // lookup skip the benchmark instead of timing a failed get.
  for (const File& file : assets().entries())
    if (file.key.starts_with("/assets/") && file.key.ends_with(".js")) return std::string(file.key);
  return {};
}

void lookup(benchmark::State& state, const std::string& key) {
  // The key is checked once before timing, so the loop below can dereference each get result
  // without testing it.
  if (key.empty() || !assets().get(key)) {
    state.SkipWithError("file not in the table");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = assets().get(key);
    benchmark::DoNotOptimize(file->data());
    // Summing the returned sizes lets SetBytesProcessed report how many bytes per second the
    // lookups hand out.
    bytes += file->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Document(benchmark::State& state) { lookup(state, "/index.html"); }
void BM_Script(benchmark::State& state) { lookup(state, script_key()); }

void BM_ServeMiss(benchmark::State& state) {
  // Times serve for a path that is neither /index.html nor an /assets/ script key.
  for (auto _ : state) benchmark::DoNotOptimize(serve(assets(), "/settings/"));
}

// Five repetitions each, and only the aggregate rows across them are reported, not every run.
BENCHMARK(BM_Document)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Script)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServeMiss)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
