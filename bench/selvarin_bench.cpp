// Compiling must stay linear in the number of assignments, also for long
// chains of self-references ("x = x" repeated), and lookups must not scan.
// The densest text that the files of one compile may hold together (2 MiB of
// array items) must compile within a few seconds on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "selvarin/selvarin.hpp"

namespace {

void SelfReferenceChain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = "x = 1\n";
  for (std::size_t i = 0; i < n; ++i) text += "x = x\n";
  for (auto _ : state) {
    auto table = selvarin::compile_code(text);
    if (table.ok()) table->scope.set_root(false);  // no warning about x
    benchmark::DoNotOptimize(table.ok());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(SelfReferenceChain)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

void DenseArrayAtReadBound(benchmark::State& state) {
  const std::size_t bound = std::size_t{2} << 20;
  std::string text = "x = [";
  while (text.size() + 4 <= bound) text += "1,";
  text += "1]\n";
  for (auto _ : state) {
    auto table = selvarin::compile_code(text);
    if (table.ok()) table->scope.set_root(false);
    benchmark::DoNotOptimize(table.ok());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(DenseArrayAtReadBound)->Unit(benchmark::kMillisecond);

void ResolveInWideTable(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = "ns {\n";
  for (std::size_t i = 0; i < n; ++i) {
    text += "  key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  text += "}\n";
  auto table = selvarin::compile_code(text);
  if (!table.ok()) {
    state.SkipWithError(table.error().message().c_str());
    return;
  }
  table->scope.set_root(false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->scope.resolve("ns.key" + std::to_string(i++ % n)));
  }
}
BENCHMARK(ResolveInWideTable)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
