// Lexing and parsing speed of the configuration front end on a text shaped
// like a real configuration: namespace blocks, unit literals, ranges, arrays,
// strings, references and comments.

#include <benchmark/benchmark.h>

#include <string>

#include "lexer.hpp"
#include "parser.hpp"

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

void BM_Lex(benchmark::State& state) {
  const std::string text = make_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    selvarin::LexerState lexer{text, 0};
    std::size_t count = 0;
    while (auto token = selvarin::lex_token(lexer)) {
      benchmark::DoNotOptimize(token->span.end);
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Lex)->Arg(1000);

void BM_Parse(benchmark::State& state) {
  const std::string text = make_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    selvarin::ParseOutcome outcome = selvarin::parse_text(text);
    benchmark::DoNotOptimize(outcome.statements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Parse)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
