#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace par = platform::parallel;

namespace {

// Sizes around the block boundaries of filter and collect.
const std::size_t kSizes[] = {0, 1, 1023, 1024, 1025, 10000};

// Catches results written out of index order or lost at block joins.
TEST(Parallel, MapFilterCollectKeepIndexOrder) {
  par::run_with_threads(4, [] {
    for (std::size_t n : kSizes) {
      SCOPED_TRACE(n);
      const std::vector<std::size_t> squares = par::map(n, [](std::size_t i) { return i * i; });
      ASSERT_EQ(squares.size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(squares[i], i * i);

      std::vector<int> items(n);
      std::iota(items.begin(), items.end(), 0);
      const auto kept = par::filter(std::span<const int>(items), [](int v) { return v % 3 != 1; });
      std::vector<int> expected;
      std::copy_if(items.begin(), items.end(), std::back_inserter(expected),
                   [](int v) { return v % 3 != 1; });
      EXPECT_EQ(kept, expected);

      const auto halves = par::collect(n, [](std::size_t i) -> std::optional<std::size_t> {
        if (i % 2 == 0) return i / 2;
        return std::nullopt;
      });
      ASSERT_EQ(halves.size(), (n + 1) / 2);
      for (std::size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(halves[i], i);
    }
  });
}

// Catches ranges that overlap, leave a gap, run past n or come empty.
TEST(Parallel, ForEachRangeCoversEveryIndexOnce) {
  par::run_with_threads(4, [] {
    for (std::size_t n : kSizes) {
      SCOPED_TRACE(n);
      std::vector<std::atomic<int>> seen(n);
      std::atomic<bool> bad_range{false};
      par::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        if (!(begin < end && end <= n)) {
          bad_range = true;
          return;
        }
        for (std::size_t i = begin; i != end; ++i) seen[i] += 1;
      });
      EXPECT_FALSE(bad_range);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    }
  });
}

// Catches a sort that leaves elements out of order, or whose result with a
// total order depends on the number of threads.
TEST(Parallel, SortIsCompleteAndThreadIndependent) {
  std::vector<std::pair<int, int>> input(50000);
  unsigned state = 12345;
  for (std::size_t i = 0; i < input.size(); ++i) {
    state = state * 1103515245u + 12345u;
    input[i] = {static_cast<int>((state >> 16) % 100), static_cast<int>(i)};
  }
  // Key first, then the unique second member: a total order.
  const auto by_key_then_id = [](const auto& a, const auto& b) { return a < b; };
  auto one = input;
  auto four = input;
  par::run_with_threads(1, [&] { par::sort_unstable(std::span(one), by_key_then_id); });
  par::run_with_threads(4, [&] { par::sort_unstable(std::span(four), by_key_then_id); });
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  EXPECT_EQ(one, four);
  auto reference = input;
  std::sort(reference.begin(), reference.end());
  EXPECT_EQ(one, reference);
}

// Catches a join that returns before both tasks are done.
TEST(Parallel, JoinRunsBothTasks) {
  std::atomic<int> done{0};
  long left = 0, right = 0;
  par::join(
      [&] {
        for (int i = 1; i <= 1000; ++i) left += i;
        done += 1;
      },
      [&] {
        for (int i = 1; i <= 100; ++i) right += i;
        done += 1;
      });
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(left, 500500);
  EXPECT_EQ(right, 5050);
}

// Catches an exception escaping a pool thread instead of reaching the caller.
TEST(Parallel, ExceptionReachesCaller) {
  EXPECT_THROW(par::for_each(10000,
                             [](std::size_t i) {
                               if (i == 7777) throw std::runtime_error("bad index");
                             }),
               std::runtime_error);
  EXPECT_THROW(par::join([] {}, [] { throw std::runtime_error("right"); }), std::runtime_error);
}

// Catches a limit that lets work spread over more threads than asked for.
TEST(Parallel, RunWithThreadsBoundsConcurrency) {
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(limit);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    par::run_with_threads(limit, [&] {
      par::for_each(20000, [&](std::size_t) {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      });
    });
    EXPECT_LE(seen.size(), std::max<std::size_t>(limit, 1));
  }
}

// The pool's size is process state, so each case runs in a fresh process.
class PoolSizing : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Catches a second size overriding the first, or a refusal the caller cannot see.
TEST_F(PoolSizing, FirstSizeWinsLaterOnesAreRefused) {
  EXPECT_EXIT(
      {
        const bool first = par::set_num_threads(3).ok();
        const platform::Status second = par::set_num_threads(5);
        const bool refused =
            !second.ok() && second.error().message().find("3 threads") != std::string::npos;
        std::exit(first && refused && par::num_threads() == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Catches a size applied after the pool already ran with its default size.
TEST_F(PoolSizing, FirstUseFixesTheDefaultSize) {
  EXPECT_EXIT(
      {
        const std::size_t before = par::num_threads();
        par::for_each(10, [](std::size_t) {});
        const bool refused = !par::set_num_threads(2).ok();
        std::exit(refused && par::num_threads() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
