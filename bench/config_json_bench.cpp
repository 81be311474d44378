// Reading and writing a fully populated configuration file on each road.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "global_config/global_config.h"
#include "json/reader.h"

namespace {

using namespace quorent;

std::string golden() {
  std::ifstream in(QUORENT_CONFIG_GOLDEN, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void BM_GlobalConfigFromStr(benchmark::State& state) {
  const std::string text = golden();
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_from_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GlobalConfigFromStr);

void BM_ParseThenFromValue(benchmark::State& state) {
  const std::string text = golden();
  for (auto _ : state) {
    auto value = json::parse_json_value(text);
    benchmark::DoNotOptimize(global_config::global_config_from_value(*value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseThenFromValue);

void BM_ToPrettyJson(benchmark::State& state) {
  const auto config = *global_config::global_config_from_str(golden());
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_to_pretty_json(config));
}
BENCHMARK(BM_ToPrettyJson);

void BM_SkipDeepUnknownKey(benchmark::State& state) {
  const std::string text = "{\"extra\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_from_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipDeepUnknownKey);

}  // namespace
