#pragma once

// What every fuzz target shares: how a failed check ends the run, the size
// of the worker pool, and where temporary files go.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/parallel.hpp"

namespace tavrine_fuzz {

/// Ends the run as a finding: libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// One pool thread, so that a run stays on one core. Results never depend on
/// the number of threads, so nothing is lost.
inline void use_one_pool_thread() {
  if (!platform::parallel::set_num_threads(1)) fail("could not size the worker pool");
}

/// Prefix for temporary files: $TMPDIR, or /tmp.
inline std::string temp_prefix(const char* name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr ? base : "/tmp") + "/" + name;
}

}  // namespace tavrine_fuzz
