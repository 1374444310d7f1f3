#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/lidar_lead.hpp"

namespace brisel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoClock = -std::numeric_limits<double>::infinity();

// A 10 Hz LiDAR handed over 50 ms after its stamp, a 200 Hz IMU on time:
// the base lead is −0.05 s, and cloud 1 at 100.0 s came before the scan.
constexpr double kBaseLead = -0.05;
constexpr CloudArrival kBefore{1, 100.0, 100.05, 1000};

struct LeadCase {
  std::string name;
  CloudArrival scan;
  CloudArrival latest;  ///< scan_number 0: the scan itself is the latest
  double imu_clock;
  LeadJudgement expected;
  CloudArrival previous = kBefore;
  double base = kBaseLead;
};

class JudgeLead : public ::testing::TestWithParam<LeadCase> {};

TEST_P(JudgeLead, TellsAStepFromAGapInTheImu) {
  const LeadCase& c = GetParam();
  const CloudArrival latest = c.latest.scan_number == 0 ? c.scan : c.latest;
  const LeadJudgement judged = judge_lead(c.base, c.previous, c.scan, latest, c.imu_clock);
  EXPECT_EQ(judged.verdict, c.expected.verdict);
  EXPECT_NEAR(judged.shift, c.expected.shift, 1e-9);
}

constexpr LeadJudgement kHonest{};
constexpr LeadJudgement kWait{LeadVerdict::Wait, 0.0};
LeadJudgement stepped(double shift) { return {LeadVerdict::Stepped, shift}; }

INSTANTIATE_TEST_SUITE_P(
    Arrivals, JudgeLead,
    ::testing::Values(
        LeadCase{"steady", {2, 100.1, 100.15, 1020}, {}, 100.15, kHonest},
        // The LiDAR's clock steps 2 s ahead: the IMU ran on between the
        // clouds, the cloud stamped 102.1 came at 100.15.
        LeadCase{"ahead_not_known_yet", {2, 102.1, 100.15, 1020}, {}, 100.2, kWait},
        LeadCase{"ahead_kept_by_later_clouds",
                 {2, 102.1, 100.15, 1020},
                 {5, 102.4, 100.45, 1080},
                 100.45,
                 stepped(2.0)},
        LeadCase{"ahead_then_right_again",
                 {2, 102.1, 100.15, 1020},
                 {3, 100.25, 100.3, 1050},
                 100.3,
                 stepped(2.0)},
        LeadCase{"ahead_by_half_a_second",
                 {2, 100.6, 100.15, 1020},
                 {5, 100.9, 100.45, 1080},
                 100.45,
                 stepped(0.5)},
        // The same lead grown while no IMU sample came (held back or lost
        // from cloud 1 on) is a gap in the IMU, never a step; nor is the
        // lead back where it was once the IMU comes (from 4 s behind).
        LeadCase{
            "imu_held_back", {2, 102.1, 100.05, 1000}, {5, 102.4, 100.05, 1000}, 100.05, kHonest},
        LeadCase{"imu_delivered_after_hold",
                 {41, 104.0, 104.05, 1800},
                 {},
                 104.05,
                 kHonest,
                 {40, 103.9, 100.05, 1000}},
        // The IMU was held from inside a LiDAR silence: the clouds after it
        // wait with it, and once it comes the lead is what it was.
        LeadCase{"hold_from_a_silence_waits",
                 {2, 103.0, 101.0, 1400},
                 {4, 103.2, 101.0, 1400},
                 101.0,
                 kWait},
        LeadCase{"hold_from_a_silence_delivered",
                 {2, 103.0, 101.0, 1400},
                 {6, 103.4, 103.45, 1900},
                 103.45,
                 kHonest},
        // A brown-out: the cloud came back before the IMU, which then did.
        LeadCase{"brown_out", {2, 101.6, 100.1, 1010}, {}, 101.7, kWait},
        LeadCase{
            "brown_out_over", {2, 101.6, 100.1, 1010}, {5, 101.9, 101.95, 1400}, 101.95, kHonest},
        LeadCase{"no_witness_in_time", {2, 102.1, 100.15, 1020}, {}, 102.75, kHonest},
        // Further off than the IMU is waited for: not followed.
        LeadCase{
            "ahead_too_far", {2, 112.1, 100.15, 1020}, {5, 112.4, 100.45, 1080}, 100.45, kHonest},
        LeadCase{"below_the_least_step",
                 {2, 100.4, 100.15, 1020},
                 {5, 100.7, 100.45, 1080},
                 100.45,
                 kHonest},
        // The LiDAR's clock steps 2 s back, and stays there.
        LeadCase{"behind_not_known_yet", {2, 98.1, 100.15, 1020}, {}, 100.2, kWait},
        LeadCase{"behind_kept_by_later_clouds",
                 {2, 98.1, 100.15, 1020},
                 {5, 98.4, 100.45, 1080},
                 100.45,
                 stepped(-2.0)},
        // A driver that held 2 s of sweeps back: the first comes late, the
        // next ones at once, and then they come in time again.
        LeadCase{"lidar_held_back_then_in_time",
                 {2, 98.1, 100.15, 1020},
                 {25, 100.4, 100.45, 1080},
                 100.45,
                 kHonest},
        LeadCase{"lidar_held_back_no_witness", {2, 98.1, 100.15, 1020}, {}, 100.8, kHonest},
        // A Handle started while the LiDAR's clock ran 2 s ahead: its base
        // lead is 1.95 s, and the clock coming right is no step.
        LeadCase{"clock_comes_right",
                 {2, 100.1, 100.15, 1020},
                 {5, 100.4, 100.45, 1080},
                 100.45,
                 kHonest,
                 kBefore,
                 1.95},
        LeadCase{"steps_further_off",
                 {2, 104.1, 100.15, 1020},
                 {5, 104.4, 100.45, 1080},
                 100.45,
                 stepped(2.0),
                 kBefore,
                 1.95},
        // An IMU handed over 0.3 s late: the base is honest, a step back of
        // half a second is followed though it brings the lead nearer zero.
        LeadCase{"imu_late_step_back",
                 {2, 99.6, 99.8, 1020},
                 {5, 99.9, 100.1, 1080},
                 100.1,
                 stepped(-0.5),
                 {1, 100.0, 99.7, 1000},
                 0.3},
        // Nothing to go on.
        LeadCase{"no_imu_yet", {2, 102.1, kNoClock, 0}, {}, kNoClock, kHonest},
        LeadCase{"no_stamp", {2, kNaN, 100.15, 1020}, {}, 100.15, kHonest}),
    [](const ::testing::TestParamInfo<LeadCase>& info) { return info.param.name; });

TEST(JudgeLead, NeedsABaseToJudgeAgainst) {
  const CloudArrival scan{2, 102.1, 100.15, 1020};
  EXPECT_EQ(judge_lead(kNaN, kBefore, scan, {5, 102.4, 100.45, 1080}, 100.45), kHonest);
}

// Catches a step kept after the clock came right while the IMU was held up,
// or one dropped for clouds the intake turned away, of a 10 Hz LiDAR.
TEST(CameRightUnseen, WhenTheStampsMoveByTheStep) {
  const CloudArrival before{10, 102.0, 99.0, 1000};
  const auto next = [](std::uint64_t number, double stamp) {
    return CloudArrival{number, stamp, 99.0, 1000};
  };
  struct Case {
    double shift;
    CloudArrival cloud;
    bool came_right;
  };
  for (const Case& c : {
           Case{2.0, next(11, 102.1), false},   // the step holds
           Case{2.0, next(16, 102.6), false},   // clouds turned away
           Case{2.0, next(11, 100.1), true},    // back by the step
           Case{2.0, next(16, 100.6), true},    // and clouds turned away
           Case{2.0, next(11, 99.0), false},    // further back than the step
           Case{-2.0, next(11, 102.1), false},  // the step back holds
           Case{-2.0, next(11, 104.1), true},   // on by the step
           Case{-2.0, next(31, 104.0), false},  // 2 s of clouds turned away
           Case{2.0, next(11, kNaN), false}, Case{2.0, next(10, 100.1), false},  // no later number
       }) {
    EXPECT_EQ(came_right_unseen(c.shift, 0.1, before, c.cloud), c.came_right)
        << c.shift << " " << c.cloud.scan_number << " " << c.cloud.stamp;
  }
  EXPECT_FALSE(came_right_unseen(2.0, kNaN, before, next(11, 100.1)));  // no period yet
}

// Catches a base moved by one cloud a driver held back, or one kept from
// clouds long gone.
TEST(LeadBase, IsTheMedianOfTheRecentLeads) {
  LeadBase base;
  EXPECT_TRUE(std::isnan(base.lead()));
  base.add(-0.05);
  EXPECT_EQ(base.lead(), -0.05);
  base.add(-2.05);  // held back
  base.add(-0.04);
  base.add(kNaN);  // left out
  EXPECT_EQ(base.lead(), -0.05);
  for (std::size_t i = 0; i < kLeadBaseClouds; ++i) base.add(1.95);  // a clock moved for good
  EXPECT_EQ(base.lead(), 1.95);
}

}  // namespace
}  // namespace brisel
