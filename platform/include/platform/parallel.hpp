#pragma once

// The process-wide worker pool (oneTBB underneath).
//
// One pool serves the whole process. Its size is fixed exactly once: by the
// first successful set_num_threads(), or, failing that, at the first parallel
// operation, which fixes the default size (all hardware threads). Every later
// size request is refused with an error the caller can log; the pool keeps
// its size.
//
// Every operation returns only when all of its work is done. The functions
// given to it run on pool threads at the same time and must not share
// mutable state except through the index they are handed. When one throws,
// the first exception is rethrown on the calling thread once the operation
// has stopped; no exception ever escapes a pool thread.
//
// Built with TAVRINE_SERIAL_POOL (the ThreadSanitizer build), every operation
// runs its work on the calling thread, in index order: the sanitizer cannot
// see oneTBB's synchronisation unless oneTBB itself is instrumented, and the
// pool is not what that build checks.
//
// Results never depend on thread timing: map, filter and collect write their
// outputs in index order, and the sort gives the same order whatever the
// number of threads when the comparison is a total order (break ties by some
// unique property of the element).

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::parallel {

#if defined(TAVRINE_SERIAL_POOL)
inline constexpr bool kSerialPool = true;
#else
inline constexpr bool kSerialPool = false;
#endif

/// Fixes the size of the process-wide pool to `threads` (0: all hardware
/// threads). Succeeds only for the first call, and only when no parallel
/// operation has run yet; otherwise the error says the pool already exists
/// and with how many threads, and nothing changes.
Status set_num_threads(std::size_t threads);

/// The number of threads the process-wide pool may use.
std::size_t num_threads() noexcept;

namespace detail {
/// Fixes the default pool size if nothing has fixed one yet. Cheap after the
/// first call.
void touch_pool() noexcept;

/// Indices per block of filter and collect: small enough to balance, large
/// enough to amortise one vector per block.
inline constexpr std::size_t kBlock = 1024;

template <class R, class Fill>
std::vector<R> join_blocks(std::size_t n, Fill&& fill_block) {
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<R>> parts(blocks);
  const auto fill = [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = begin + kBlock < n ? begin + kBlock : n;
    fill_block(parts[b], begin, end);
  };
  if constexpr (kSerialPool) {
    for (std::size_t b = 0; b < blocks; ++b) fill(b);
  } else {
    tbb::parallel_for(std::size_t{0}, blocks, fill);
  }
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<R> out;
  out.reserve(total);
  for (auto& part : parts) {
    for (auto& item : part) out.push_back(std::move(item));
  }
  return out;
}
}  // namespace detail

/// Runs `body(i)` for every i in [0, n), in parallel, in no particular order.
template <class Body>
void for_each(std::size_t n, Body&& body) {
  detail::touch_pool();
  if constexpr (kSerialPool) {
    for (std::size_t i = 0; i < n; ++i) body(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
  }
}

/// Runs `body(begin, end)` over disjoint ranges that together cover [0, n),
/// in parallel, in no particular order: for loops that carry something from
/// one index to the next. How [0, n) is cut depends on the pool, so a
/// result must not depend on where a range starts.
template <class Body>
void for_each_range(std::size_t n, Body&& body) {
  detail::touch_pool();
  if constexpr (kSerialPool) {
    if (n > 0) body(std::size_t{0}, n);
  } else {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n),
        [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
  }
}

/// out[i] = f(i) for i in [0, n), computed in parallel, returned in index
/// order. The result type must be default-constructible and move-assignable.
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<R> out(n);
  for_each(n, [&](std::size_t i) { out[i] = f(i); });
  return out;
}

/// The items for which `keep(item)` is true, in their original order.
template <class T, class Keep>
std::vector<T> filter(std::span<const T> items, Keep&& keep) {
  detail::touch_pool();
  return detail::join_blocks<T>(items.size(),
                                [&](std::vector<T>& part, std::size_t begin, std::size_t end) {
                                  for (std::size_t i = begin; i != end; ++i) {
                                    if (keep(items[i])) part.push_back(items[i]);
                                  }
                                });
}

/// The present values of f(i) (a std::optional) for i in [0, n), in index
/// order: a parallel filter-and-map.
template <class F>
auto collect(std::size_t n, F&& f)
    -> std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type> {
  using R = typename std::invoke_result_t<F&, std::size_t>::value_type;
  detail::touch_pool();
  return detail::join_blocks<R>(n, [&](std::vector<R>& part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      auto value = f(i);
      if (value) part.push_back(std::move(*value));
    }
  });
}

/// Sorts `items` in place so that `less` holds between neighbours; elements
/// that compare equal end in any order (unstable).
template <class T, class Less>
void sort_unstable(std::span<T> items, Less&& less) {
  detail::touch_pool();
  if constexpr (kSerialPool) {
    std::sort(items.begin(), items.end(), std::forward<Less>(less));
  } else {
    tbb::parallel_sort(items.begin(), items.end(), std::forward<Less>(less));
  }
}

/// Runs `a` and `b`, possibly at the same time, and returns when both are done.
template <class A, class B>
void join(A&& a, B&& b) {
  detail::touch_pool();
  if constexpr (kSerialPool) {
    a();
    b();
  } else {
    tbb::parallel_invoke(std::forward<A>(a), std::forward<B>(b));
  }
}

/// Test and limit facility, not for production paths: runs `work` on the
/// calling thread inside a private arena of at most `threads` threads (at
/// least 1), so that every pool operation it starts uses at most that many.
/// Never more than the process-wide pool allows.
template <class Work>
decltype(auto) run_with_threads(std::size_t threads, Work&& work) {
  constexpr std::size_t kMaxArena = 1 << 16;
  const int size = static_cast<int>(threads < 1 ? 1 : (threads > kMaxArena ? kMaxArena : threads));
  if constexpr (kSerialPool) {
    return std::forward<Work>(work)();
  } else {
    tbb::task_arena arena(size);
    return arena.execute(std::forward<Work>(work));
  }
}

}  // namespace platform::parallel
