// Evaluation must stay linear in the number of assignments, also for long
// chains of self-references ("x = x" repeated), and lookups must not scan.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "evaluate.hpp"
#include "scope.hpp"

namespace {

using namespace selvarin;

Assign assign_ref(const std::string& target, const std::string& source) {
  return Assign{{parse_var_path(target)}, {Rhs{parse_var_path(source)}}};
}

void SelfReferenceChain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Assign> program{
      Assign{{parse_var_path("x")}, {Rhs{Scalar(Number::make_integer(1))}}}};
  for (std::size_t i = 0; i < n; ++i) program.push_back(assign_ref("x", "x"));
  for (auto _ : state) {
    std::vector<Assign> copy = program;
    benchmark::DoNotOptimize(evaluate_assignments(copy).ok());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(SelfReferenceChain)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

void ResolveInWideTable(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Assign> program;
  for (std::size_t i = 0; i < n; ++i) {
    program.push_back(Assign{{parse_var_path("ns.key" + std::to_string(i))},
                             {Rhs{Scalar(Number::make_integer(static_cast<std::int64_t>(i)))}}});
  }
  ConfigScope scope = make_root_scope(std::move(program));
  scope.set_root(false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scope.resolve("ns.key" + std::to_string(i++ % n)));
  }
}
BENCHMARK(ResolveInWideTable)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
