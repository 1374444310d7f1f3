#include "filtering/filter_downsample.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "filter_test_support.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel {
namespace {

using tavrine_core::LidarVendor;
using testing::FieldSpec;
using testing::make_cloud;
using testing::open_settings;
using testing::xyz_and;

constexpr auto kF32 = PointField::kFloat32;
constexpr auto kF64 = PointField::kFloat64;
constexpr auto kU32 = PointField::kUint32;
constexpr auto kU8 = PointField::kUint8;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Stamp kStamp{1000, 500'000'000};  // 1000.5 s

platform::Result<std::optional<ScanPayload>> run(
    const PointCloud2Message& cloud, LidarVendor vendor,
    const tavrine_core::PreprocessingSettings& settings = open_settings()) {
  tavrine_core::TimingSet timing;
  FilterWork work;
  return filter_downsample(cloud, settings, vendor, timing, work);
}

// One vendor's cloud layout: the intensity field, the time field and the raw
// values to write, with what the scan must hold.
struct VendorCase {
  LidarVendor vendor;
  FieldSpec intensity_field;
  FieldSpec time_field;  // empty name: no time field
  bool intensity_first;
  double raw_intensity, raw_time;
  float intensity, time;    // stored
  float missing_intensity;  // stored when read without intensity
  double time_base;
};

const VendorCase kVendors[] = {
    {LidarVendor::Velodyne,
     {"intensity", kF32},
     {"time", kF32},
     true,
     100,
     0.25,
     100,
     0.25f,
     255,
     0},
    {LidarVendor::Livox, {"intensity", kU32}, {"t", kU32}, false, 7, 2.5e7, 7, 0.025f, 255, 0},
    {LidarVendor::LivoxMid360,
     {"intensity", kF32},
     {"timestamp", kF64},
     true,
     9,
     1000.6e9,
     9,
     static_cast<float>(1000.6e9 * 1e-9 - 1000.5),
     255,
     0},
    {LidarVendor::Ouster, {"intensity", kF32}, {"t", kU32}, true, 255, 5e7, 255, 0.05f, 255, 0},
    {LidarVendor::Robosense,
     {"intensity", kU8},
     {"timestamp", kF64},
     true,
     200,
     1000.55,
     200,
     static_cast<float>(1000.55 - 1000.5),
     0,
     1000.5},
    {LidarVendor::Hesai,
     {"intensity", kF32},
     {"timestamp", kF64},
     true,
     3,
     1000.52,
     3,
     static_cast<float>(1000.52 - 1000.5),
     255,
     0},
    {LidarVendor::Blickfeld,
     {"intensity", kU32},
     {"point_time_offset", kU32},
     true,
     40,
     1e6,
     40,
     0.001f,
     255,
     0},
    {LidarVendor::SickMultiScan, {"i", kF32}, {"ts", kF32}, true, 65535, 0.01, 255, 0.01f, 255, 0},
    {LidarVendor::NoTimestamp, {"intensity", kF32}, {"", 0}, true, 77, 0, 77, 0.0f, 255, 0},
};

PointCloud2Message vendor_cloud(const VendorCase& c, bool with_intensity) {
  std::vector<FieldSpec> rest;
  std::vector<double> values{5.0, 0.0, 0.0};
  const auto add = [&](const FieldSpec& f, double v) {
    rest.push_back(f);
    values.push_back(v);
  };
  if (with_intensity && c.intensity_first) add(c.intensity_field, c.raw_intensity);
  if (!c.time_field.name.empty()) add(c.time_field, c.raw_time);
  if (with_intensity && !c.intensity_first) add(c.intensity_field, c.raw_intensity);
  return make_cloud(xyz_and(rest), {values}, kStamp);
}

// Catches a vendor's time read in the wrong unit or against the wrong origin,
// intensity scaled by the wrong divisor, and a missing intensity field not
// retried or given the wrong stand-in value (0 for Robosense, 255 elsewhere).
TEST(FilterDownsample, VendorTimeIntensityAndRetry) {
  for (const VendorCase& c : kVendors) {
    for (const bool with_intensity : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << static_cast<int>(c.vendor) << " with intensity " << with_intensity);
      const auto outcome = run(vendor_cloud(c, with_intensity), c.vendor);
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      ASSERT_TRUE(outcome->has_value());
      const ScanPayload& payload = **outcome;
      ASSERT_EQ(payload.points.size(), 1u);
      const ScanPoint& p = payload.points[0];
      EXPECT_EQ(p.x, 5.0f);
      EXPECT_EQ(p.time, c.time);
      EXPECT_EQ(p.intensity, with_intensity ? c.intensity : c.missing_intensity);
      EXPECT_EQ(payload.time_base, c.time_base);
      const double absolute = c.time_base + static_cast<double>(c.time);
      EXPECT_EQ(payload.min_time, c.vendor == LidarVendor::NoTimestamp ? 0.0 : absolute);
      EXPECT_EQ(payload.max_time, payload.min_time);
      EXPECT_EQ(payload.frame_id, "lidar");
      EXPECT_EQ(payload.stamp_sec, kStamp.sec);
      EXPECT_EQ(payload.stamp_nanosec, kStamp.nanosec);
      EXPECT_FALSE(payload.full_cloud.has_value());
    }
  }
}

// Catches the intensity filter seeing the stored (× 255) value instead of
// the normalised one, and Robosense without intensity not facing it as 0.
TEST(FilterDownsample, IntensityFilterSeesNormalisedValues) {
  auto settings = open_settings();
  settings.filter.intensity_min = 0.9f;
  settings.filter.intensity_max = 1.0f;
  const VendorCase& sick = kVendors[7];
  EXPECT_TRUE(run(vendor_cloud(sick, true), sick.vendor, settings)->has_value());
  const VendorCase& velodyne = kVendors[0];
  EXPECT_FALSE(run(vendor_cloud(velodyne, true), velodyne.vendor, settings)->has_value());
  EXPECT_TRUE(run(vendor_cloud(velodyne, false), velodyne.vendor, settings)->has_value());
  const VendorCase& robosense = kVendors[4];
  EXPECT_FALSE(run(vendor_cloud(robosense, false), robosense.vendor, settings)->has_value());
  settings.filter.intensity_min = 0.0f;
  settings.filter.intensity_max = 0.0f;
  EXPECT_TRUE(run(vendor_cloud(robosense, false), robosense.vendor, settings)->has_value());
}

// Catches a retry on a missing time field, a retry that reports the first
// pass's error, and a SICK cloud without its "i" field not retried.
TEST(FilterDownsample, MissingFieldErrors) {
  const auto velodyne_missing = [](std::vector<FieldSpec> rest) {
    return run(make_cloud(xyz_and(rest), {std::vector<double>(3 + rest.size(), 1.0)}),
               LidarVendor::Velodyne);
  };
  const auto no_time = velodyne_missing({{"intensity", kF32}});
  ASSERT_FALSE(no_time.ok());
  EXPECT_EQ(no_time.error().message(), "Some fields are not found in the message: [\"time\"]");
  const auto neither = velodyne_missing({});
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message(), "Some fields are not found in the message: [\"time\"]");

  const VendorCase& sick = kVendors[7];
  const auto sick_outcome = run(vendor_cloud(sick, false), sick.vendor);
  ASSERT_TRUE(sick_outcome.ok()) << sick_outcome.error().message();
  EXPECT_EQ((*sick_outcome)->points.at(0).intensity, 255.0f);

  PointCloud2Message short_data = vendor_cloud(kVendors[0], true);
  short_data.data.pop_back();
  EXPECT_FALSE(run(short_data, LidarVendor::Velodyne).ok());
}

// Catches NaN or infinite times kept (an infinite time would stall the sync
// worker), and times before the header stamp not clamped to 0.
TEST(FilterDownsample, UnusableTimesDropPointsOrScans) {
  const std::vector<FieldSpec> velodyne = xyz_and({{"intensity", kF32}, {"time", kF32}});
  const auto velodyne_scan = run(
      make_cloud(velodyne,
                 {{5, 0, 0, 1, kNaN}, {6, 0, 0, 1, kInf}, {7, 0, 0, 1, -kInf}, {8, 0, 0, 1, 0.05}}),
      LidarVendor::Velodyne);
  ASSERT_TRUE(velodyne_scan.ok() && velodyne_scan->has_value());
  ASSERT_EQ((*velodyne_scan)->points.size(), 1u);
  EXPECT_EQ((*velodyne_scan)->points[0].x, 8.0f);

  const std::vector<FieldSpec> hesai = xyz_and({{"intensity", kF32}, {"timestamp", kF64}});
  // A Robosense time beyond the single-precision range from the stamp.
  const auto robosense =
      run(make_cloud(xyz_and({{"intensity", kU8}, {"timestamp", kF64}}),
                     {{5, 0, 0, 1, 1e300}, {6, 0, 0, 1, kInf}, {7, 0, 0, 1, 1001}}, kStamp),
          LidarVendor::Robosense);
  ASSERT_TRUE(robosense.ok() && robosense->has_value());
  ASSERT_EQ((*robosense)->points.size(), 1u);
  EXPECT_EQ((*robosense)->max_time, 1001.0);

  // Hesai points before the stamp get time 0; all of them: filtered out.
  const auto early = run(make_cloud(hesai, {{5, 0, 0, 1, 999.0}, {6, 0, 0, 1, 1000.4}}, kStamp),
                         LidarVendor::Hesai);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  const auto mixed = run(make_cloud(hesai, {{5, 0, 0, 1, 999.0}, {6, 0, 0, 1, 1000.6}}, kStamp),
                         LidarVendor::Hesai);
  ASSERT_TRUE(mixed.ok() && mixed->has_value());
  EXPECT_EQ((*mixed)->points.front().time, 0.0f);
  EXPECT_EQ((*mixed)->min_time, 0.0);
}

// A timed vendor's cloud of three honest points 50 ms apart from the header
// stamp kStamp on, as raw field values, and a raw time far from them.
struct FarTimeCase {
  LidarVendor vendor;
  FieldSpec time_field;
  double honest[3];
  double far;
};

const FarTimeCase kFarTimes[] = {
    {LidarVendor::Velodyne, {"time", kF32}, {0.0, 0.05, 0.1}, 1e6},
    {LidarVendor::Velodyne, {"time", kF32}, {0.0, 0.05, 0.1}, -1e6},
    {LidarVendor::SickMultiScan, {"ts", kF32}, {0.0, 0.05, 0.1}, 1e6},
    {LidarVendor::Hesai, {"timestamp", kF64}, {1000.5, 1000.55, 1000.6}, 1e9},
    {LidarVendor::Robosense, {"timestamp", kF64}, {1000.5, 1000.55, 1000.6}, 1e9},
    {LidarVendor::Robosense, {"timestamp", kF64}, {1000.5, 1000.55, 1000.6}, 0.0},
    {LidarVendor::LivoxMid360, {"timestamp", kF64}, {1000.5e9, 1000.55e9, 1000.6e9}, 1e18},
    // Integer nanoseconds: the largest offset they hold is 4.29 s.
    {LidarVendor::Ouster, {"t", kU32}, {0, 5e7, 1e8}, 4294967295.0},
    {LidarVendor::Livox, {"t", kU32}, {0, 5e7, 1e8}, 2e9},
    {LidarVendor::Blickfeld, {"point_time_offset", kU32}, {0, 5e7, 1e8}, 1.5e9},
};

// Catches a finite time far from the rest of its scan kept (the sync worker
// would wait for IMU data to cover it), whatever the vendor's time field,
// unit and origin, and the own start taken from that far time instead of
// the honest points, even when the far point is one of only two.
TEST(FilterDownsample, PointsFarFromTheScansOwnStartAreDropped) {
  for (const FarTimeCase& c : kFarTimes) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.vendor) << " far " << c.far);
    const std::vector<FieldSpec> fields = xyz_and({{"intensity", kF32}, c.time_field});
    const std::vector<std::vector<double>> honest{
        {5, 0, 0, 1, c.honest[0]}, {6, 2, 0, 1, c.honest[1]}, {7, 4, 0, 1, c.honest[2]}};
    const auto clean = run(make_cloud(fields, honest, kStamp), c.vendor);
    ASSERT_TRUE(clean.ok() && clean->has_value());

    for (std::size_t at = 0; at <= honest.size(); ++at) {
      std::vector<std::vector<double>> points = honest;
      points.insert(points.begin() + static_cast<std::ptrdiff_t>(at), {9, 9, 0, 1, c.far});
      const auto scan = run(make_cloud(fields, points, kStamp), c.vendor);
      ASSERT_TRUE(scan.ok() && scan->has_value()) << "far point at " << at;
      EXPECT_EQ((*scan)->points, (*clean)->points) << "far point at " << at;
      EXPECT_EQ((*scan)->min_time, (*clean)->min_time);
      EXPECT_EQ((*scan)->max_time, (*clean)->max_time);
    }
    const auto pair = run(make_cloud(fields, {{9, 9, 0, 1, c.far}, honest[1]}, kStamp), c.vendor);
    ASSERT_TRUE(pair.ok() && pair->has_value());
    ASSERT_EQ((*pair)->points.size(), 1u);
    EXPECT_EQ((*pair)->points[0].x, 6.0f);
  }
}

// Catches the window's edge off by a little: a time exactly one second after
// the own start stays, one beyond it goes, and a scan whose points all lie
// far from the header stamp but close together is kept whole.
TEST(FilterDownsample, ScanTimeWindowEdges) {
  const std::vector<FieldSpec> velodyne = xyz_and({{"intensity", kF32}, {"time", kF32}});
  const auto edge =
      run(make_cloud(velodyne, {{5, 0, 0, 1, 0.25}, {6, 0, 0, 1, 1.25}}), LidarVendor::Velodyne);
  ASSERT_TRUE(edge.ok() && edge->has_value());
  EXPECT_EQ((*edge)->points.size(), 2u);
  const auto beyond =
      run(make_cloud(velodyne, {{5, 0, 0, 1, 0.25}, {6, 0, 0, 1, 0.5}, {7, 0, 0, 1, 1.2501}}),
          LidarVendor::Velodyne);
  ASSERT_TRUE(beyond.ok() && beyond->has_value());
  EXPECT_EQ((*beyond)->max_time, 0.5);

  const std::vector<FieldSpec> ouster = xyz_and({{"intensity", kF32}, {"t", kU32}});
  const auto late =
      run(make_cloud(ouster, {{5, 0, 0, 1, 4.0e9}, {6, 0, 0, 1, 4.1e9}}), LidarVendor::Ouster);
  ASSERT_TRUE(late.ok() && late->has_value());
  EXPECT_EQ((*late)->points.size(), 2u);
  EXPECT_EQ((*late)->min_time, static_cast<double>(static_cast<float>(4.0)));
}

// Catches a timed scan with every time 0 kept, an untimed one dropped, and an
// empty cloud or a cloud with nothing passing the filter kept.
TEST(FilterDownsample, DropRules) {
  const std::vector<FieldSpec> ouster = xyz_and({{"intensity", kF32}, {"t", kU32}});
  const PointCloud2Message zero_times = make_cloud(ouster, {{5, 0, 0, 1, 0}, {9, 0, 0, 1, 0}});
  EXPECT_FALSE(run(zero_times, LidarVendor::Ouster)->has_value());
  const auto untimed = run(make_cloud(xyz_and({{"intensity", kF32}}), {{5, 0, 0, 1}, {9, 0, 0, 1}}),
                           LidarVendor::NoTimestamp);
  ASSERT_TRUE(untimed.ok() && untimed->has_value());
  EXPECT_EQ((*untimed)->points.size(), 2u);
  EXPECT_EQ((*untimed)->min_time, 0.0);
  EXPECT_EQ((*untimed)->max_time, 0.0);

  const auto empty = run(make_cloud(ouster, {}), LidarVendor::Ouster);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  auto far = open_settings();
  far.filter.distance_min = 100.0f;
  EXPECT_FALSE(
      run(make_cloud(ouster, {{5, 0, 0, 1, 1000}}), LidarVendor::Ouster, far)->has_value());

  // The downsampled list ends at time 0 (point_skip 2 keeps only the first
  // point) but the carried full cloud does not: its span makes the scan.
  auto carried = open_settings();
  carried.bypass_output_downsample = true;
  carried.point_skip = 2;
  const auto rescued =
      run(make_cloud(ouster, {{5, 0, 0, 1, 0}, {9, 0, 0, 1, 2e7}}), LidarVendor::Ouster, carried);
  ASSERT_TRUE(rescued.ok() && rescued->has_value());
  EXPECT_EQ((*rescued)->points.size(), 1u);
  ASSERT_TRUE((*rescued)->full_cloud.has_value());
  EXPECT_EQ((*rescued)->full_cloud->size(), 2u);
  EXPECT_EQ((*rescued)->min_time, 0.0);
  EXPECT_EQ((*rescued)->max_time, static_cast<double>(0.02f));
}

// The debouncer's clock in the tests below.
std::chrono::nanoseconds fake_clock{0};
tavrine_core::MonotonicTime fake_now() noexcept { return tavrine_core::MonotonicTime(fake_clock); }

// For its lifetime: the Warn records of the `brisel` target, and a fresh
// debouncer on the fake clock. Both are put back on the way out, an early
// return of a failed assertion included.
class BriselWarnings {
 public:
  BriselWarnings() {
    platform::log::install_for_testing(
        "warn", [this](platform::log::Level level, std::string_view target, std::string_view text) {
          if (level == platform::log::Level::Warn && target == "brisel") lines.emplace_back(text);
        });
    tavrine_core::reset_debouncer_for_testing();
    tavrine_core::set_debounce_clock_for_testing(&fake_now);
  }
  ~BriselWarnings() {
    tavrine_core::reset_debouncer_for_testing();
    platform::log::install_for_testing("off");
  }
  BriselWarnings(const BriselWarnings&) = delete;
  BriselWarnings& operator=(const BriselWarnings&) = delete;

  std::vector<std::string> lines;
};

// A timed vendor's cloud of three points, as raw time values, stamped kStamp
// (1000.5 s), and whether the scan is kept, dropped with the Warn or dropped
// without it.
struct StampCase {
  const char* what;
  LidarVendor vendor;
  FieldSpec time_field;
  double times[3];
  float distance_min;  // 0: the open filter
  enum { Kept, Warned, DroppedQuietly } outcome;
};

const StampCase kStampCases[] = {
    // The header at the sweep's end: every time at or before it.
    {"velodyne, times before the end stamp",
     LidarVendor::Velodyne,
     {"time", kF32},
     {-0.1, -0.05, 0.0},
     0,
     StampCase::Warned},
    {"ouster, every offset 0", LidarVendor::Ouster, {"t", kU32}, {0, 0, 0}, 0, StampCase::Warned},
    {"hesai, absolute times up to the stamp",
     LidarVendor::Hesai,
     {"timestamp", kF64},
     {1000.4, 1000.45, 1000.5},
     0,
     StampCase::Warned},
    {"mid360, absolute nanoseconds before the stamp",
     LidarVendor::LivoxMid360,
     {"timestamp", kF64},
     {1000.4e9, 1000.45e9, 1000.49e9},
     0,
     StampCase::Warned},
    // Honest sweeps, the stamp at their start or inside them.
    {"velodyne, times from the stamp on",
     LidarVendor::Velodyne,
     {"time", kF32},
     {0.0, 0.05, 0.1},
     0,
     StampCase::Kept},
    {"velodyne, the stamp inside the sweep",
     LidarVendor::Velodyne,
     {"time", kF32},
     {-0.05, 0.0, 1e-6},
     0,
     StampCase::Kept},
    {"hesai, one time just after the stamp",
     LidarVendor::Hesai,
     {"timestamp", kF64},
     {1000.4, 1000.5, 1000.500001},
     0,
     StampCase::Kept},
    // Robosense times are absolute: an end stamp leaves them usable.
    {"robosense, the header at the sweep's end",
     LidarVendor::Robosense,
     {"timestamp", kF64},
     {1000.4, 1000.45, 1000.5},
     0,
     StampCase::Kept},
    // Dropped for other reasons: nothing passed the filter, or a Robosense
    // clock at zero.
    {"ouster, every point filtered out",
     LidarVendor::Ouster,
     {"t", kU32},
     {1e6, 2e6, 3e6},
     100,
     StampCase::DroppedQuietly},
    {"ouster, end stamp but every point filtered out",
     LidarVendor::Ouster,
     {"t", kU32},
     {0, 0, 0},
     100,
     StampCase::DroppedQuietly},
    {"robosense, clock at zero",
     LidarVendor::Robosense,
     {"timestamp", kF64},
     {0.0, 0.0, 0.0},
     0,
     StampCase::DroppedQuietly},
};

// Catches a cloud dropped because its header is stamped at the sweep's end
// with no Warn naming that cause, a Warn for a cloud emptied by the filters,
// for a Robosense clock at zero or for an honest sweep (or such a sweep
// dropped), and a Warn not debounced: once per period, again after it.
TEST(FilterDownsample, HeaderStampedAtTheSweepsEndIsWarned) {
  BriselWarnings captured;
  std::vector<std::string>& warnings = captured.lines;
  const auto second = std::chrono::nanoseconds(1'000'000'000);
  fake_clock = 100 * second;

  const auto cloud_of = [](const StampCase& c) {
    return make_cloud(
        xyz_and({{"intensity", kF32}, c.time_field}),
        {{5, 0, 0, 1, c.times[0]}, {6, 1, 0, 1, c.times[1]}, {7, 2, 0, 1, c.times[2]}}, kStamp);
  };
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.what);
    auto settings = open_settings();
    settings.filter.distance_min = c.distance_min;
    const std::size_t before = warnings.size();
    fake_clock += 2 * second;  // past any earlier Warn's period
    const auto outcome = run(cloud_of(c), c.vendor, settings);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->has_value(), c.outcome == StampCase::Kept);
    EXPECT_EQ(warnings.size() - before, c.outcome == StampCase::Warned ? 1u : 0u);
  }
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("header is likely stamped at the end of the sweep"),
            std::string::npos)
      << warnings.back();

  // Debounced with the period of one second: the end of the period stays
  // quiet, the first nanosecond after it does not.
  const PointCloud2Message at_end = cloud_of(kStampCases[0]);
  warnings.clear();
  fake_clock += 2 * second;
  for (const auto step : {std::chrono::nanoseconds(0), second / 2, second / 2,
                          std::chrono::nanoseconds(1), std::chrono::nanoseconds(0)}) {
    fake_clock += step;
    EXPECT_FALSE(run(at_end, LidarVendor::Velodyne)->has_value());
  }
  EXPECT_EQ(warnings.size(), 2u);
}

// Catches conversion chunks joined out of index order or output that depends
// on the number of threads, on a cloud larger than one chunk.
TEST(FilterDownsample, SameScanOnOneAndManyThreads) {
  std::mt19937 rng(3);
  std::vector<std::vector<double>> points;
  for (int i = 0; i < 40000; ++i) {
    points.push_back({static_cast<double>(rng() % 2000) * 0.01 - 10.0,
                      static_cast<double>(rng() % 2000) * 0.01 - 10.0,
                      static_cast<double>(rng() % 100) * 0.01, static_cast<double>(rng() % 256),
                      static_cast<double>(rng() % 1000) * 1e5});
  }
  const PointCloud2Message cloud = make_cloud(xyz_and({{"intensity", kF32}, {"t", kU32}}), points);
  auto settings = open_settings();
  settings.bypass_output_downsample = true;
  settings.leaf_size = 0.5f;
  const auto scan = [&](std::size_t threads) {
    return platform::parallel::run_with_threads(threads, [&] {
      auto outcome = run(cloud, LidarVendor::Ouster, settings);
      EXPECT_TRUE(outcome.ok() && outcome->has_value());
      return std::move(**outcome);
    });
  };
  const ScanPayload one = scan(1);
  const ScanPayload many = scan(8);
  EXPECT_EQ(one.points, many.points);
  EXPECT_EQ(one.full_cloud, many.full_cloud);
  EXPECT_EQ(one.full_cloud->size(), points.size());
}

// Catches a cloud of several rows converted column by column (the order of
// its times) giving another scan than the same points in one row, and
// point_skip or an untimed full cloud not following the cloud's own order.
TEST(FilterDownsample, RowsGiveTheScanOfTheSamePointsInOneRow) {
  // 6 rows of 50 columns, a time per column as a spinning sensor gives
  // them; rows 2 and 4 share points, so that a column holds ties in x.
  constexpr int kRows = 6;
  constexpr int kColumns = 50;
  std::vector<std::vector<double>> points;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const int row = r == 4 ? 2 : r;
      points.push_back({5.0 + 0.37 * c - 0.9 * row, 0.21 * row - 0.05 * c, 0.1 * row,
                        static_cast<double>((row * 31 + c) % 256), c * 1e6});
    }
  }
  const PointCloud2Message one_row =
      make_cloud(xyz_and({{"intensity", kF32}, {"t", kU32}}), points);
  PointCloud2Message rows = one_row;
  rows.height = kRows;
  rows.width = kColumns;
  for (const std::uint64_t skip : {1u, 3u}) {
    for (const LidarVendor vendor : {LidarVendor::Ouster, LidarVendor::NoTimestamp}) {
      auto settings = open_settings();
      settings.bypass_output_downsample = true;
      settings.leaf_size = 0.5f;
      settings.point_skip = skip;
      PointCloud2Message untimed_rows = rows;
      PointCloud2Message untimed_row = one_row;
      if (vendor == LidarVendor::NoTimestamp) {
        untimed_rows.fields.pop_back();
        untimed_row.fields.pop_back();
      }
      const auto a = run(untimed_rows, vendor, settings);
      const auto b = run(untimed_row, vendor, settings);
      ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
      EXPECT_EQ((*a)->points, (*b)->points) << skip;
      EXPECT_EQ((*a)->full_cloud, (*b)->full_cloud) << skip;
      EXPECT_EQ((*a)->min_time, (*b)->min_time);
      EXPECT_EQ((*a)->max_time, (*b)->max_time);
    }
  }
}

}  // namespace
}  // namespace brisel
