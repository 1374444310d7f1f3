#include "tavrine_core/log_debouncer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tavrine_core {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// SipHash-1-3 with zero keys, transcribed step by step from the algorithm's
// description: pad the message to whole words with its length in the last
// byte, one round per word, 0xff into v2, three final rounds.
std::uint64_t reference_siphash13(const std::string& message) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                        0x7465646279746573ULL};
  auto sip_round = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
  };
  std::vector<unsigned char> padded(message.begin(), message.end());
  while (padded.size() % 8 != 7) padded.push_back(0);
  padded.push_back(static_cast<unsigned char>(message.size() % 256));
  for (std::size_t word = 0; word < padded.size(); word += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | padded[word + static_cast<std::size_t>(k)];
    v[3] ^= m;
    sip_round();
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int k = 0; k < 3; ++k) sip_round();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// Catches a wrong constant, rotation, round count, word order or length
// byte in the stable hash, at every tail length and past 256 bytes.
TEST(StableHash, IsSipHash13WithZeroKeys) {
  std::vector<std::string> messages = {"pointcloud_preproc_queue_state_change",
                                       "drop_imu_queue_full",
                                       "drop_odom_queue_full",
                                       "odom_msg_too_early",
                                       "odom_msg_too_late",
                                       "skip_odom_non_positive_dt",
                                       "odometry_msg_older_than_filter"};
  std::string grow;
  for (int n = 0; n <= 300; ++n) {
    messages.push_back(grow);
    grow.push_back(static_cast<char>(n * 37 + 11));
  }
  for (const std::string& m : messages) {
    EXPECT_EQ(stable_hash(m), reference_siphash13(m)) << m.size() << " bytes";
  }
  // Values from another implementation: CPython's bytes hash under
  // PYTHONHASHSEED=0, which is SipHash-1-3 with a zero key.
  EXPECT_EQ(stable_hash("abc"), 13851880170939887858ULL);
  EXPECT_EQ(stable_hash("12345678"), 3785724242978802311ULL);
}

nanoseconds fake_clock{0};
MonotonicTime fake_now() noexcept { return MonotonicTime(fake_clock); }

struct Ask {
  nanoseconds at;
  const char* key;
  bool expected;
};

struct DebounceCase {
  const char* what;
  double debounce_seconds;
  std::vector<Ask> asks;
};

// Catches suppressed occurrences that extend the quiet period, keys that
// suppress each other, a comparison that lets through at exactly the debounce
// time, and debounce times that overflow or go negative when converted.
TEST(WarningDebouncer, LetsAKeyThroughOncePerDebounceTime) {
  const nanoseconds s(1'000'000'000);
  const nanoseconds late = nanoseconds(std::numeric_limits<nanoseconds::rep>::max());
  const std::vector<DebounceCase> cases = {
      {"every 0.4 s against 1 s",
       1.0,
       {{0 * s, "a", true},
        {milliseconds(400), "a", false},
        {milliseconds(800), "a", false},
        {milliseconds(1200), "a", true},
        {milliseconds(1600), "a", false},
        {milliseconds(2000), "a", false},
        {milliseconds(2400), "a", true}}},
      {"keys are independent",
       1.0,
       {{0 * s, "a", true}, {nanoseconds(1), "b", true}, {nanoseconds(2), "a", false}}},
      {"exactly the debounce time is still quiet",
       1.0,
       {{0 * s, "a", true}, {s, "a", false}, {s + nanoseconds(1), "a", true}}},
      {"zero suppresses only the same clock reading",
       0.0,
       {{s, "a", true}, {s, "a", false}, {s + nanoseconds(1), "a", true}}},
      {"negative counts as zero",
       -5.0,
       {{s, "a", true}, {s, "a", false}, {s + nanoseconds(1), "a", true}}},
      {"NaN counts as zero", std::nan(""), {{s, "a", true}, {s + nanoseconds(1), "a", true}}},
      {"1e20 s suppresses everything after the first",
       1e20,
       {{nanoseconds(0), "a", true}, {1000 * s, "a", false}, {late, "a", false}}},
      {"the largest debounce at the end of the clock",
       std::numeric_limits<double>::infinity(),
       {{late - nanoseconds(1), "a", true}, {late, "a", false}}},
  };
  for (const DebounceCase& c : cases) {
    WarningDebouncer debouncer(&fake_now);
    for (const Ask& ask : c.asks) {
      fake_clock = ask.at;
      EXPECT_EQ(debouncer.check(ask.key, c.debounce_seconds), ask.expected)
          << c.what << ", key " << ask.key << " at " << ask.at.count() << " ns";
    }
  }
}

// Catches a missing default, a conversion that rounds instead of truncating
// or wraps or rejects out-of-range times, and should_log not reading the
// process-wide debounce time. The process-wide table reads the fake clock,
// so no step depends on the real clock moving between two calls.
TEST(WarningDebouncer, ProcessWideDebounceTime) {
  reset_debouncer_for_testing();                // as a fresh process has it
  EXPECT_EQ(debounce_nanos(), 1'000'000'000U);  // before any Handle sets it

  const struct {
    double seconds;
    std::uint64_t nanos;
  } conversions[] = {
      {0.25, 250'000'000},
      {2.9e-9, 2},
      {-1.0, 0},
      {std::nan(""), 0},
      {18446744073.709551615, std::numeric_limits<std::uint64_t>::max()},
      {1e20, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : conversions) {
    set_debounce(c.seconds);
    EXPECT_EQ(debounce_nanos(), c.nanos) << c.seconds;
  }

  // The largest time: the first warning of a key passes, later ones do not;
  // a later setting applies to keys asked before it.
  set_debounce_clock_for_testing(&fake_now);
  fake_clock = nanoseconds(5'000'000'000);
  set_debounce(1e20);
  EXPECT_TRUE(should_log("debouncer_test_key"));
  fake_clock += nanoseconds(1'000'000'000'000);
  EXPECT_FALSE(should_log("debouncer_test_key"));
  EXPECT_TRUE(should_log("debouncer_test_other_key"));
  set_debounce(0.0);
  fake_clock += nanoseconds(1);
  EXPECT_TRUE(should_log("debouncer_test_key"));
  set_debounce(1.0);
  set_debounce_clock_for_testing(&steady_now);
}

// Catches a process-wide table that is destroyed at exit while a detached
// worker thread still asks it (a double free or a use after destruction).
TEST(WarningDebouncerDeathTest, AskedWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        std::atomic<bool> asked{false};
        std::thread([&asked] {
          for (unsigned k = 0;; ++k) {
            static_cast<void>(should_log("exit_key_" + std::to_string(k % 4096)));
            asked.store(true);
          }
        }).detach();
        while (!asked.load()) {
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrine_core
