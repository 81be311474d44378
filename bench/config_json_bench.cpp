// Reading and writing a fully populated configuration file on each road.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "global_config/config_file.h"
#include "global_config/global_config.h"
#include "json/reader.h"

namespace {

using namespace quorent;

// Reads the whole file as raw bytes; binary mode keeps line endings unchanged, so the byte count
// matches the file on disk.
std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string golden() { return file_text(QUORENT_CONFIG_GOLDEN); }

void BM_GlobalConfigFromStr(benchmark::State& state) {
  const std::string text = golden();
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_from_str(text));
  // Reported throughput is bytes per second over all iterations; for example, 1,000 iterations of
  // a 20,000-byte text count 20,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GlobalConfigFromStr);

// The same work as the benchmark above, split into its two steps, so the two timings show what the
// text-to-value parse costs apart from the conversion.
void BM_ParseThenFromValue(benchmark::State& state) {
  const std::string text = golden();
  for (auto _ : state) {
    auto value = json::parse_json_value(text);
    benchmark::DoNotOptimize(global_config::global_config_from_value(*value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseThenFromValue);

// The file's read, which the load and the watcher run: the fully populated file,
// the same with keys it does not know at every level, and a member record of
// unknown keys filling the largest file accepted.
void BM_ConfigFromText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(global_config::config_from_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
std::string member_of_unknown_keys() {
  std::string text = R"({"onboarding":{"skipped_login":false,"completed":false)";
  // Appends unknown numeric keys until the text reaches 1,000,000 bytes, so the result ends at
  // most one pair past that size, plus the closing braces.
  for (int i = 0; text.size() < 1'000'000; ++i) text += ",\"unknown_" + std::to_string(i) + "\":0.50";
  return text + "}}";
}
BENCHMARK_CAPTURE(BM_ConfigFromText, golden, golden());
BENCHMARK_CAPTURE(BM_ConfigFromText, unknown_members, file_text(QUORENT_CONFIG_UNKNOWN_MEMBERS));
BENCHMARK_CAPTURE(BM_ConfigFromText, member_of_unknown_keys, member_of_unknown_keys());

void BM_ToPrettyJson(benchmark::State& state) {
  // Parsing happens once, outside the loop, so only the pretty JSON writing is timed; no byte
  // count is set.
  const auto config = *global_config::global_config_from_str(golden());
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_to_pretty_json(config));
}
BENCHMARK(BM_ToPrettyJson);

void BM_SkipDeepUnknownKey(benchmark::State& state) {
  // An unknown key whose value nests 100,000 arrays deep, 200,000 bracket bytes in all, times how
  // the reader skips deep nesting it does not need.
  const std::string text = "{\"extra\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  for (auto _ : state) benchmark::DoNotOptimize(global_config::global_config_from_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipDeepUnknownKey);

}  // namespace
