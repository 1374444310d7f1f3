// Compiling speed on a text shaped like a real configuration: namespace
// blocks, unit literals, ranges, arrays, strings, references and comments.
// Lexing and parsing take most of it.

#include <benchmark/benchmark.h>

#include <string>

#include "selvarin/selvarin.hpp"

namespace {

std::string make_config(int blocks) {
  std::string text;
  for (int i = 0; i < blocks; ++i) {
    const std::string n = std::to_string(i);
    text += "# block " + n + " of the generated configuration\n";
    text += "section_" + n + " {\n";
    text += "  distance.range = 50cm..120m\n";
    text += "  period = 100ms # the scan period\n";
    text += "  gain, offset = 0.125, -3\n";
    text += "  topic = \"/sensor/points_" + n + "\"\n";
    text += "  file = ./calibration/imu_" + n + ".txt\n";
    text += "  polygon = [[1.5, 2.5],\n    [3m, 4m],\n    [-1, 2]]\n";
    text += "  reliability = Reliable\n";
    text += "  copy = section_0.period\n";
    text += "}\n";
  }
  return text;
}

void BM_Compile(benchmark::State& state) {
  const std::string text = make_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto table = selvarin::compile_code(text);
    if (table.ok()) table->scope.set_root(false);  // no warnings about unread names
    benchmark::DoNotOptimize(table.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Compile)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
