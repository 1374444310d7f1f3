// Propagation through scans: a known motion reproduced from its samples and
// deskewed, a sensor at rest, and the handling of awkward sample streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "filter_test_support.hpp"
#include "imu/imu_initialise.hpp"
#include "imu/process_scan_imu.hpp"
#include "motion.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

using tavrine_core::LidarVendor;
using test::expect_invariants;
using test::imu_sample;
using test::Motion;

constexpr double kStart = 1000.0;  // stamp at which the motion starts, s
constexpr double kImuPeriod = 0.0025;

// A filter started from a window at rest and the frames fed to it.
struct Rig {
  RigidTransform extrinsic;
  RigidTransform base_link;
  ImuPropagationState imu;
  Iekf filter;
  double previous_end = 0.0;
  NoOdometry no_odometry;

  Rig(const RigidTransform& ext, const RigidTransform& base)
      : extrinsic(ext),
        base_link(base),
        imu(init_imu_state(test::imu_settings(), ext, base)),
        filter(base, 9.81) {}

  // Ouster-like frame: own start, points 0 … `length` s after it.
  brisel::PredictionRequest request(std::span<const brisel::ImuMessage> samples, double own_start,
                                    double length, std::vector<brisel::ScanPoint>* points) {
    brisel::PredictionRequest r;
    r.imu = samples;
    r.span_start = previous_end > 0.0 ? previous_end : own_start;
    r.own_start = own_start;
    r.latest_point_time = length;
    r.points = points;
    previous_end = own_start + length;
    return r;
  }
};

// Samples of `motion` with stamps in (from, to].
std::vector<brisel::ImuMessage> samples_between(const Motion& motion, double from, double to,
                                                double period = kImuPeriod) {
  std::vector<brisel::ImuMessage> out;
  const auto first = static_cast<long>(std::floor((from - kStart) / period)) - 1;
  for (long k = first;; ++k) {
    const brisel::ImuMessage m = motion.sample(kStart + static_cast<double>(k) * period);
    const double t = m.stamp.seconds();
    if (t > to) break;
    if (t > from) out.push_back(m);
  }
  return out;
}

RigidTransform mounted_lidar() {
  RigidTransform ext;
  ext.rotation = Quat(Eigen::AngleAxisd(0.3, Vec3(0.2, 1.0, -0.4).normalized()));
  ext.translation = Vec3(0.05, -0.03, 0.12);
  return ext;
}

// Checks the filter's invariants after every prediction step.
class InvariantHooks final : public OdometryHooks {
 public:
  void constrain(Iekf& filter, const Vec3&) override { expect_invariants(filter); }
  void fuse(Iekf&, const brisel::OdomMessage&) override {}
};

// Largest deviations from the truth over a run.
struct Deviation {
  double position = 0.0;  // m
  double velocity = 0.0;  // m/s
  double attitude = 0.0;  // rad
  double point = 0.0;     // m, deskewed points
  double recorded = 0.0;  // last recorded world acceleration (m/s²) and body rate (rad/s)
};

// Three seconds of `motion` sampled every `period` seconds, fed in 10 Hz
// frames with 200 points each, captured along the motion. The frame
// numbered `dropped` never reaches the filter (as when the sync worker finds
// no IMU data for it): its samples go to the next frame, whose span then
// starts a scan before its own start.
Deviation run_motion(LidarVendor vendor, double period, int dropped = -1) {
  // The Robosense run's IMU reports in units of g.
  const Motion motion(kStart, vendor == LidarVendor::Robosense ? Motion::kGravity : 1.0);
  Rig rig(mounted_lidar(), RigidTransform{});
  const std::vector<brisel::ImuMessage> window =
      samples_between(motion, kStart - 0.1, kStart, period);
  EXPECT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  // The filter's world is the base_link frame at the start (here the LiDAR
  // frame); the truth's world is the IMU frame at the start. The filter's
  // pose after initialisation maps one onto the other.
  const Mat3 R_fw = rig.filter.state().attitude.toRotationMatrix();
  const Vec3 p_fw = rig.filter.state().position;
  const Mat3 R_ext = rig.extrinsic.rotation.toRotationMatrix();
  const Vec3 t_ext = rig.extrinsic.translation;
  // Where the LiDAR at time t sees the world point q.
  auto seen = [&](const Vec3& q, double t) -> Vec3 {
    const Vec3 x_imu = motion.attitude(t).transpose() * (q - motion.position(t));
    return R_ext.transpose() * (x_imu - t_ext);
  };

  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> coordinate(-20.0, 20.0);
  std::uniform_real_distribution<double> when(0.0, 0.1);
  Deviation worst;
  for (int frame = 0; frame < 30; ++frame) {
    const double own_start = kStart + 0.1 * frame;
    const double end = own_start + 0.1;
    const double header = end;  // Robosense point times are relative to it
    if (frame == dropped) continue;
    std::vector<brisel::ScanPoint> points;
    std::vector<Vec3> landmarks;
    for (int i = 0; i < 200; ++i) {
      const Vec3 q(coordinate(rng), coordinate(rng), coordinate(rng) / 4.0);
      // Captured at the scan's start, at its end, or in between.
      const double tau = i == 0 ? 0.0 : (i == 1 ? 0.1 : when(rng));
      brisel::ScanPoint p;
      const bool robosense = vendor == LidarVendor::Robosense;
      p.time = static_cast<float>(robosense ? own_start + tau - header : tau);
      const Vec3 x = seen(q, (robosense ? header : own_start) + static_cast<double>(p.time));
      p.x = static_cast<float>(x.x());
      p.y = static_cast<float>(x.y());
      p.z = static_cast<float>(x.z());
      points.push_back(p);
      landmarks.push_back(q);
    }
    const std::vector<brisel::ImuMessage> samples =
        samples_between(motion, rig.previous_end > 0.0 ? rig.previous_end : own_start, end, period);
    brisel::PredictionRequest request = rig.request(samples, own_start, 0.1, &points);
    if (vendor == LidarVendor::Robosense) {
      request.latest_point_time = end;
      request.point_time_offset = header - own_start;
    }
    InvariantHooks after_every_step;
    EXPECT_TRUE(process_scan_imu(rig.imu, rig.filter, request, vendor, after_every_step).ok());

    const NominalState& x = rig.filter.state();
    const Mat3 R_true = R_fw * motion.attitude(end);
    worst.position =
        std::max(worst.position, (x.position - (R_fw * motion.position(end) + p_fw)).norm());
    worst.velocity = std::max(worst.velocity, (x.velocity - R_fw * motion.velocity(end)).norm());
    worst.attitude = std::max(
        worst.attitude,
        so3_log(with_nonnegative_w(Quat(R_true.transpose() * x.attitude.toRotationMatrix())))
            .norm());
    worst.recorded = std::max(
        {worst.recorded, (rig.imu.last_world_acceleration - R_fw * motion.acceleration(end)).norm(),
         (rig.imu.last_body_rate - motion.body_rate(end)).norm()});
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Vec3 got(points[i].x, points[i].y, points[i].z);
      worst.point = std::max(worst.point, (got - seen(landmarks[i], end)).norm());
    }
  }
  return worst;
}

// Catches errors in the midpoint inputs, the pair walk across frames, the
// chaining of spans, the scale, the pose buffer or the deskew transforms:
// samples of a known motion are propagated for three seconds in 10 Hz
// frames; the invariants hold after every step, the state follows the truth
// to millimetres, and points captured along the motion land where the
// sensor saw them at the end of each scan. The step advances the position
// with the velocity at its start and the velocity with the attitude at its
// start, so the deviation is first order in the sample period: it must
// halve when the rate doubles. A fault of any other kind leaves a deviation
// that does not shrink. Checked for Ouster (point times after the own
// start), Robosense (after the header stamp, with an offset; accelerations
// in units of g) and a dropped scan, after which the pose buffer starts a
// scan early.
TEST(Propagation, ReproducesAKnownMotionAndDeskewsItsPoints) {
  const std::vector<std::pair<LidarVendor, int>> runs = {
      {LidarVendor::Ouster, -1}, {LidarVendor::Robosense, -1}, {LidarVendor::Ouster, 10}};
  for (const auto& [vendor, dropped] : runs) {
    const Deviation at400 = run_motion(vendor, 0.0025, dropped);
    const Deviation at800 = run_motion(vendor, 0.00125, dropped);
    EXPECT_LT(at400.position, 1e-2);
    EXPECT_LT(at400.velocity, 5e-3);
    EXPECT_LT(at400.attitude, 2e-6);
    EXPECT_LT(at400.point, 1e-3);
    // Exact inputs, turned by the attitude's deviation times g.
    EXPECT_LT(at400.recorded, 1e-4);
    for (const auto& [coarse, fine] :
         {std::pair{at400.position, at800.position}, std::pair{at400.velocity, at800.velocity},
          std::pair{at400.point, at800.point}}) {
      EXPECT_GT(coarse / fine, 1.7);
      EXPECT_LT(coarse / fine, 2.3);
    }
  }
}

// A rig on level ground whose base_link is turned 90° about z, with the
// LiDAR mounted at an angle on the IMU: what the IMU measures at rest.
struct RestingRig : Rig {
  static RigidTransform turned_base_link() {
    RigidTransform base;
    base.rotation = Quat(Eigen::AngleAxisd(M_PI / 2.0, Vec3::UnitZ()));
    base.translation = Vec3(0.2, -0.1, 0.8);
    return base;
  }

  RestingRig() : Rig(mounted_lidar(), turned_base_link()) {
    const Mat3 R_imu_base =
        extrinsic.rotation.toRotationMatrix() * base_link.rotation.toRotationMatrix().transpose();
    // Reported in units of g, with a gyroscope bias.
    specific_force = R_imu_base * Vec3(0.0, 0.0, 1.0);
  }

  brisel::ImuMessage sample(double t) const { return imu_sample(t, specific_force, gyro_bias); }

  // Base_link orientation as reported from the LiDAR pose.
  Quat base_orientation() const {
    const NominalState& x = filter.state();
    return x.attitude * x.extrinsic_rotation * base_link.rotation.conjugate();
  }

  Vec3 specific_force;
  Vec3 gyro_bias = Vec3(0.01, -0.02, 0.005);
};

// Catches a gravity, scale or attitude at the start that does not cancel
// what the IMU measures at rest (the velocity then grows by up to 9.81 m/s
// per second), and a rotated base_link reported rotated: fed raw samples, a
// sensor at rest keeps a zero velocity and its position for ten seconds,
// and its base_link orientation stays the identity.
TEST(Propagation, SensorAtRestStaysPut) {
  RestingRig rig;
  std::vector<brisel::ImuMessage> window;
  for (int k = 0; k <= 20; ++k) window.push_back(rig.sample(kStart - 0.1 + 0.005 * k));
  ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  const Vec3 start_position = rig.filter.state().position;
  for (int frame = 0; frame < 100; ++frame) {
    const double own_start = kStart + 0.1 * frame;
    std::vector<brisel::ImuMessage> samples;
    for (int k = 1; k <= 20; ++k) samples.push_back(rig.sample(own_start + 0.005 * k));
    std::vector<brisel::ScanPoint> points;
    const brisel::PredictionRequest request = rig.request(samples, own_start, 0.1, &points);
    ASSERT_TRUE(
        process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry).ok());
    expect_invariants(rig.filter);
    // Rounding of one step is about 1e-15 m/s; two thousand steps.
    ASSERT_LT(rig.filter.state().velocity.norm(), 1e-10) << "frame " << frame;
    ASSERT_LT((rig.filter.state().position - start_position).norm(), 1e-9);
    ASSERT_NEAR(std::abs(rig.base_orientation().w()), 1.0, 1e-12);
  }
}

// Catches the final step of a frame without a pair of distinct stamps
// integrating zero acceleration (a free fall of 0.98 m/s over 0.1 s):
// the last sample's own acceleration and rate carry the filter instead.
TEST(Propagation, FrameWithoutDistinctStampsDoesNotFall) {
  tavrine_core::reset_debouncer_for_testing();  // the repeated stamp's record passes
  test::LogCapture log;
  RestingRig rig;
  const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
  ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  std::vector<brisel::ImuMessage> samples = {rig.sample(kStart)};
  std::vector<brisel::ScanPoint> points;
  const brisel::PredictionRequest request = rig.request(samples, kStart, 0.1, &points);
  std::vector<PoseBufferEntry> poses;
  ASSERT_TRUE(
      propagate_scan(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry, poses)
          .ok());
  EXPECT_EQ(poses.size(), 1u);
  EXPECT_LT(rig.filter.state().velocity.norm(), 1e-12);
  EXPECT_DOUBLE_EQ(rig.filter.time(), kStart + 0.1);
  EXPECT_EQ(log.count("Found the same stamps from IMU, skipping a msg"), 1u);
  tavrine_core::reset_debouncer_for_testing();
}

// Catches a repeated stamp that is integrated over zero time or breaks the
// pair walk, and a non-finite sample that poisons the state: both are
// skipped, each with a debounced Warn, and the result equals the clean
// stream's.
TEST(Propagation, SkipsRepeatedAndNonFiniteSamples) {
  const Motion motion(kStart);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto run = [&](bool dirty, std::vector<PoseBufferEntry>& poses) {
    Rig rig(mounted_lidar(), RigidTransform{});
    EXPECT_TRUE(
        imu_initialise(rig.imu, samples_between(motion, kStart - 0.1, kStart), rig.filter).ok());
    std::vector<brisel::ImuMessage> samples = samples_between(motion, kStart, kStart + 0.1);
    if (dirty) {
      brisel::ImuMessage broken = samples[7];
      broken.linear_acceleration[1] = nan;
      samples.insert(samples.begin() + 10, samples[9]);  // same stamp twice
      samples.insert(samples.begin() + 7, broken);       // before its clean twin
      broken.angular_velocity[2] = std::numeric_limits<double>::infinity();
      broken.stamp = test::stamp_at(kStart + 0.0501);
      samples.insert(samples.begin() + 22, broken);
    }
    std::vector<brisel::ScanPoint> points;
    const brisel::PredictionRequest request = rig.request(samples, kStart, 0.1, &points);
    EXPECT_TRUE(
        propagate_scan(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry, poses)
            .ok());
    return std::pair{rig.filter.state(), rig.filter.covariance()};
  };
  std::vector<PoseBufferEntry> clean_poses;
  std::vector<PoseBufferEntry> dirty_poses;
  const auto clean = run(false, clean_poses);
  test::LogCapture log;
  tavrine_core::set_debounce(0.0);  // every debounced record passes
  const auto dirty = run(true, dirty_poses);
  tavrine_core::set_debounce(1.0);
  EXPECT_EQ(dirty.first.position, clean.first.position);
  EXPECT_EQ(dirty.first.velocity, clean.first.velocity);
  EXPECT_EQ(dirty.first.attitude.coeffs(), clean.first.attitude.coeffs());
  EXPECT_EQ(dirty.second, clean.second);
  EXPECT_EQ(dirty_poses.size(), clean_poses.size());
  EXPECT_EQ(log.count("Found the same stamps from IMU, skipping a msg"), 1u);
  EXPECT_EQ(log.count("Skipping IMU sample with non-finite values"), 2u);
}

// Catches a Warn per repeated stamp: a driver that hands samples over in
// bursts of one stamp repeats stamps at the IMU's rate, which must not flood
// the log. Within the debounce time the record shows once.
TEST(Propagation, RepeatedStampsAreLoggedDebounced) {
  tavrine_core::reset_debouncer_for_testing();
  const Motion motion(kStart);
  Rig rig(mounted_lidar(), RigidTransform{});
  ASSERT_TRUE(
      imu_initialise(rig.imu, samples_between(motion, kStart - 0.1, kStart), rig.filter).ok());
  std::vector<brisel::ImuMessage> samples;
  for (const brisel::ImuMessage& sample : samples_between(motion, kStart, kStart + 0.1)) {
    for (int copy = 0; copy < 5; ++copy) samples.push_back(sample);  // bursts of five
  }
  std::vector<brisel::ScanPoint> points;
  const brisel::PredictionRequest request = rig.request(samples, kStart, 0.1, &points);
  test::LogCapture log;
  ASSERT_TRUE(
      process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry).ok());
  EXPECT_EQ(log.count("Found the same stamps from IMU, skipping a msg"), 1u);
  tavrine_core::reset_debouncer_for_testing();
}

// Records what the propagation asks of the odometry side.
class RecordingHooks final : public OdometryHooks {
 public:
  struct Call {
    bool fuse;
    double filter_time;
    Vec3 omega;    // constrain: the rate passed
    double stamp;  // fuse: the message's stamp
  };
  void constrain(Iekf& filter, const Vec3& omega) override {
    calls.push_back({false, filter.time(), omega, 0.0});
  }
  void fuse(Iekf& filter, const brisel::OdomMessage& message) override {
    calls.push_back({true, filter.time(), Vec3::Zero(), message.stamp.seconds()});
  }
  std::vector<Call> calls;
};

brisel::OdomMessage odom_at(double t) {
  brisel::OdomMessage m;
  m.stamp = test::stamp_at(t);
  return m;
}

// Catches odometry fused at the wrong time or with the wrong rate for the
// constraints: a message between two samples is fused at its own stamp
// after a step to it and a constraint with the right sample's rate; one at
// the filter time is fused without a step or a warning; one behind the
// filter time is fused (for the update to reject) after a debounced Warn;
// one after the last sample but before the end of the scan is fused with
// the last pair's inputs; a later one is ignored; and every step, the final
// one included, is followed by a constraint.
TEST(Propagation, InterleavesOdometryAtItsStamps) {
  test::LogCapture log;
  RestingRig rig;
  const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
  ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  std::vector<brisel::ImuMessage> samples;
  for (int k = 1; k <= 10; ++k) {
    samples.push_back(imu_sample(kStart + 0.01 * k, rig.specific_force, Vec3(0.0, 0.0, 0.1 * k)));
  }
  const std::vector<brisel::OdomMessage> odom = {odom_at(kStart - 0.05), odom_at(kStart + 0.015),
                                                 odom_at(kStart + 0.015), odom_at(kStart + 0.12),
                                                 odom_at(kStart + 0.2)};
  std::vector<brisel::ScanPoint> points;
  brisel::PredictionRequest request = rig.request(samples, kStart, 0.15, &points);
  request.odom = odom;
  RecordingHooks hooks;
  tavrine_core::set_debounce(0.0);  // every debounced record passes
  ASSERT_TRUE(process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, hooks).ok());
  tavrine_core::set_debounce(1.0);

  std::vector<double> fused_at;
  std::vector<double> fused_stamps;
  for (const RecordingHooks::Call& c : hooks.calls) {
    if (c.fuse) {
      fused_at.push_back(c.filter_time);
      fused_stamps.push_back(c.stamp);
    }
  }
  ASSERT_EQ(fused_at.size(), 4u);
  EXPECT_DOUBLE_EQ(fused_at[0], kStart);  // behind: no step back
  EXPECT_NEAR(fused_at[1], kStart + 0.015, 1e-9);
  EXPECT_NEAR(fused_at[2], kStart + 0.015, 1e-9);
  EXPECT_NEAR(fused_at[3], kStart + 0.12, 1e-9);
  EXPECT_NEAR(fused_stamps[3], kStart + 0.12, 1e-9);
  // Ten sample steps, one step to each of the two messages ahead, the final step.
  EXPECT_EQ(hooks.calls.size() - fused_at.size(), 13u);
  // The constraint before the message at 0.015 uses the rate of the sample at 0.02.
  ASSERT_FALSE(hooks.calls[2].fuse);
  EXPECT_NEAR(hooks.calls[2].filter_time, kStart + 0.015, 1e-9);
  EXPECT_EQ(hooks.calls[2].omega, Vec3(0.0, 0.0, 0.2));
  // After the last sample the midpoint rate of the last pair is used.
  EXPECT_LT((hooks.calls.back().omega - Vec3(0.0, 0.0, 0.95)).norm(), 1e-15);
  EXPECT_NEAR(hooks.calls.back().filter_time, kStart + 0.15, 1e-9);
  EXPECT_EQ(log.count("Skipping odom fusion with non-positive dt: -0.050000"), 1u);
  EXPECT_EQ(log.records.size(), 1u);
}

// Catches a leading piece that stops at its last finite sample and never
// fuses the odometry stamped after it: the piece's odometry all lies up to
// its last sample, and the next piece's starts after it, so a non-finite
// sample at a piece's end lost those messages for good.
TEST(Propagation, LeadingPieceFusesItsOdometryPastANonFiniteLastSample) {
  RestingRig rig;
  const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
  ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  std::vector<brisel::ImuMessage> samples;
  for (int k = 1; k <= 10; ++k) samples.push_back(rig.sample(kStart + 0.01 * k));
  samples.back().angular_velocity[0] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<brisel::OdomMessage> odom = {odom_at(kStart + 0.095)};
  brisel::PredictionRequest request = rig.request(samples, kStart, 0.15, nullptr);
  request.odom = odom;
  request.leading = true;
  RecordingHooks hooks;
  ASSERT_TRUE(process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, hooks).ok());
  std::size_t fused = 0;
  for (const RecordingHooks::Call& c : hooks.calls) {
    if (!c.fuse) continue;
    ++fused;
    EXPECT_NEAR(c.stamp, kStart + 0.095, 1e-9);
    EXPECT_NEAR(c.filter_time, kStart + 0.095, 1e-9);
  }
  EXPECT_EQ(fused, 1u);
}

// Catches a long span worked through in pieces that ends anywhere but where
// the span handed whole ends: the filter time reset between pieces, the pair
// walk broken at a cut, odometry lost or fused twice there, or the last
// piece's pose buffer starting at the wrong time. Three seconds of a known
// motion (the LiDAR silent for 29 sweeps) with odometry every 20 ms, handed
// whole and cut into three pieces, give the same state, covariance, hook
// calls and deskewed points, bit for bit.
TEST(Propagation, SpanInPiecesEndsWhereTheWholeSpanEnds) {
  const Motion motion(kStart, 1.0);
  const std::vector<brisel::ImuMessage> samples = samples_between(motion, kStart, kStart + 3.0);
  std::vector<brisel::OdomMessage> odom;
  for (int k = 0; k < 150; ++k) odom.push_back(odom_at(kStart + 0.001 + 0.02 * k));
  const double own_start = kStart + 2.9;
  std::vector<brisel::ScanPoint> scan;
  for (int i = 0; i < 50; ++i) {
    scan.push_back({static_cast<float>(i), 2.0F, -1.0F, 0.0F, static_cast<float>(0.002 * i)});
  }

  struct Outcome {
    NominalState state;
    Mat24 covariance;
    std::vector<RecordingHooks::Call> calls;
    std::vector<brisel::ScanPoint> points;
  };
  // Cut before the samples at `cuts`, all before the scan's own start.
  const auto run = [&](const std::vector<std::size_t>& cuts) {
    Rig rig(mounted_lidar(), RigidTransform{});
    const std::vector<brisel::ImuMessage> window =
        samples_between(motion, kStart - 0.1, kStart, kImuPeriod);
    EXPECT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
    RecordingHooks hooks;
    Outcome out;
    out.points = scan;
    std::size_t from = 0;
    std::size_t odom_from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const bool leading = i < cuts.size();
      const std::size_t to = leading ? cuts[i] : samples.size();
      const double last = samples[to - 1].stamp.seconds();
      std::size_t odom_to = odom_from;
      while (odom_to < odom.size() && (!leading || odom[odom_to].stamp.seconds() <= last)) {
        ++odom_to;
      }
      brisel::PredictionRequest request;
      request.imu = std::span(samples).subspan(from, to - from);
      request.odom = std::span(odom).subspan(odom_from, odom_to - odom_from);
      request.span_start = kStart;
      request.own_start = own_start;
      request.latest_point_time = 0.1;
      request.leading = leading;
      request.continued = i > 0;
      request.points = leading ? nullptr : &out.points;
      EXPECT_TRUE(process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, hooks).ok());
      from = to;
      odom_from = odom_to;
    }
    out.state = rig.filter.state();
    out.covariance = rig.filter.covariance();
    out.calls = std::move(hooks.calls);
    return out;
  };

  const Outcome whole = run({});
  const Outcome pieces = run({400, 800});
  ASSERT_LT(samples[799].stamp.seconds(), own_start);
  EXPECT_EQ(pieces.state.position, whole.state.position);
  EXPECT_EQ(pieces.state.velocity, whole.state.velocity);
  EXPECT_EQ(pieces.state.attitude.coeffs(), whole.state.attitude.coeffs());
  EXPECT_EQ(pieces.covariance, whole.covariance);
  ASSERT_EQ(pieces.calls.size(), whole.calls.size());
  for (std::size_t i = 0; i < whole.calls.size(); ++i) {
    EXPECT_EQ(pieces.calls[i].fuse, whole.calls[i].fuse) << i;
    EXPECT_EQ(pieces.calls[i].filter_time, whole.calls[i].filter_time) << i;
    EXPECT_EQ(pieces.calls[i].stamp, whole.calls[i].stamp) << i;
  }
  EXPECT_EQ(pieces.points, whole.points);
  EXPECT_NE(whole.points, scan);
}

// Hooks that refuse every odometry message, counting what they are asked.
class RefusingHooks final : public OdometryHooks {
 public:
  void constrain(Iekf&, const Vec3&) override { ++constraints; }
  bool admit(const Iekf&, const brisel::OdomMessage&) override {
    ++asked;
    return false;
  }
  void fuse(Iekf&, const brisel::OdomMessage&) override { ++fused; }
  int constraints = 0, asked = 0, fused = 0;
};

// Catches a refused message that still reaches the filter: fused, or
// stepped to, which splits a prediction step and changes the result's bits.
// The control admits the same messages and must differ, or the fixture
// would not show a split.
TEST(Propagation, RefusedOdometryChangesNothing) {
  std::vector<brisel::ImuMessage> samples;
  for (int k = 1; k <= 10; ++k) {
    samples.push_back(
        imu_sample(kStart + 0.01 * k, Vec3(0.3, -0.2, 1.05), Vec3(0.4, -0.3, 0.1 * k)));
  }
  // Between samples, and after the last one.
  const std::vector<brisel::OdomMessage> odom = {odom_at(kStart + 0.015), odom_at(kStart + 0.0333),
                                                 odom_at(kStart + 0.12)};
  auto run = [&](OdometryHooks& hooks, bool with_odom) {
    RestingRig rig;
    const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
    EXPECT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
    std::vector<brisel::ScanPoint> points;
    brisel::PredictionRequest request = rig.request(samples, kStart, 0.15, &points);
    if (with_odom) request.odom = odom;
    EXPECT_TRUE(process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, hooks).ok());
    return std::pair(rig.filter.state(), rig.filter.covariance());
  };
  NoOdometry none;
  const auto without = run(none, false);
  RefusingHooks refusing;
  const auto refused = run(refusing, true);
  EXPECT_EQ(refusing.asked, 3);
  EXPECT_EQ(refusing.fused, 0);
  EXPECT_EQ(refusing.constraints, 11);  // ten sample steps and the final one
  EXPECT_EQ(std::memcmp(&refused.first, &without.first, sizeof without.first), 0);
  EXPECT_TRUE(refused.second == without.second);
  const auto admitted = run(none, true);
  EXPECT_FALSE(admitted.second == without.second);
}

// Catches the wrong end of the scan per vendor, a deskew of NoTimestamp
// scans, and a final step that runs backwards when the end lies before the
// filter time.
TEST(Propagation, EndTimePerVendorAndScansWithoutPointTimes) {
  brisel::PredictionRequest r;
  r.own_start = 50.0;
  r.latest_point_time = 0.1;
  EXPECT_DOUBLE_EQ(scan_end_time(r, LidarVendor::Ouster), 50.1);
  EXPECT_DOUBLE_EQ(scan_end_time(r, LidarVendor::LivoxMid360), 50.1);
  EXPECT_DOUBLE_EQ(scan_end_time(r, LidarVendor::Robosense), 0.1);
  EXPECT_DOUBLE_EQ(scan_end_time(r, LidarVendor::NoTimestamp), 0.1);

  const Motion motion(kStart);
  Rig rig(mounted_lidar(), RigidTransform{});
  ASSERT_TRUE(
      imu_initialise(rig.imu, samples_between(motion, kStart - 0.1, kStart), rig.filter).ok());
  const std::vector<brisel::ImuMessage> samples = samples_between(motion, kStart, kStart + 0.5);
  std::vector<brisel::ScanPoint> points(3);
  points[1] = {1.0f, 2.0f, 3.0f, 7.0f, 0.0f};
  points[2] = {-4.0f, 5.0f, 0.5f, 9.0f, 0.0f};
  const std::vector<brisel::ScanPoint> before = points;
  // NoTimestamp: span from the first sample to the header stamp, which here
  // lies before the last sample.
  brisel::PredictionRequest request;
  request.imu = samples;
  request.span_start = samples.front().stamp.seconds();
  request.own_start = kStart + 0.3;
  request.latest_point_time = kStart + 0.3;
  request.points = &points;
  RecordingHooks hooks;
  ASSERT_TRUE(process_scan_imu(rig.imu, rig.filter, request, LidarVendor::NoTimestamp, hooks).ok());
  EXPECT_EQ(points, before);
  EXPECT_DOUBLE_EQ(rig.filter.time(), samples.back().stamp.seconds());
  ASSERT_FALSE(hooks.calls.empty());
  EXPECT_FALSE(hooks.calls.back().fuse);  // the zero-length final step still constrains
}

// Catches a gap in the IMU stream integrated with the last sample before it
// (here one that says 0.5 g forward: 5.9 m/s gained over 1.2 s), a bridge
// that forgets the filter's velocity or rate or holds the velocity while the
// platform turns, an uncertainty that does not
// grow with the gap, and a first interval after the gap integrated from the
// sample before it. A frame without samples is carried at constant body
// velocity and rate, in small steps, each recorded for the deskew; the IMU is
// used again from the first sample after the gap.
TEST(Propagation, GapInTheImuIsBridgedAtConstantVelocity) {
  RestingRig rig;
  const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
  ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
  rig.filter.set_time(kStart);
  const Vec3 velocity(1.5, -0.5, 0.0);
  rig.filter.state().velocity = velocity;
  const Mat3 R0 = rig.filter.state().attitude.toRotationMatrix();
  const Vec3 yaw_rate(0.0, 0.0, 0.2);             // world frame, rad/s
  rig.imu.turn_rate = R0.transpose() * yaw_rate;  // the turn of the last half second
  rig.imu.last_imu = imu_sample(kStart, rig.specific_force + Vec3(0.5, 0.0, 0.0), rig.gyro_bias);
  const Vec3 p0 = rig.filter.state().position;
  const Mat24 P0 = rig.filter.covariance();

  // A scan inside the gap: no samples from kStart to its end at kStart + 1.2.
  std::vector<brisel::ScanPoint> points = {{1.0f, 0.0f, 0.0f, 0.0f, 0.05f}};
  brisel::PredictionRequest request = rig.request({}, kStart + 1.1, 0.1, &points);
  request.span_start = kStart;
  std::vector<PoseBufferEntry> poses;
  ASSERT_TRUE(
      propagate_scan(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry, poses)
          .ok());
  const double gap = 1.2;
  EXPECT_NEAR(rig.filter.time(), kStart + gap, 1e-9);
  // The velocity turns with the platform: an arc about the vertical, to the
  // first order of the 10 ms steps.
  const double turn = 0.2 * gap;
  const Mat3 Rz = Eigen::AngleAxisd(turn, Vec3::UnitZ()).toRotationMatrix();
  Mat3 arc = Mat3::Zero();
  arc << std::sin(turn), std::cos(turn) - 1.0, 0.0, 1.0 - std::cos(turn), std::sin(turn), 0.0, 0.0,
      0.0, 0.0;
  EXPECT_LT((rig.filter.state().velocity - Rz * velocity).norm(), 1e-3);
  EXPECT_LT((rig.filter.state().position - (p0 + arc * velocity / 0.2)).norm(), 5e-3);
  const Mat3 turned = rig.filter.state().attitude.toRotationMatrix() * R0.transpose();
  EXPECT_NEAR(Eigen::AngleAxisd(turned).angle(), turn, 1e-9);
  EXPECT_GT((turned * Vec3::UnitZ()).z(), 1.0 - 1e-12);  // about the vertical
  // 10 ms steps, each recorded, ending at the scan's end.
  ASSERT_EQ(poses.size(), 121u);
  EXPECT_NEAR(poses.back().time, 0.1, 1e-9);
  EXPECT_LT((poses[60].velocity - Eigen::AngleAxisd(0.12, Vec3::UnitZ()) * velocity).norm(), 1e-3);
  // Velocity: 3 m/s² per √Hz over 1.2 s, 10.8 (m/s)² per axis; position
  // at least its integral, 3²·1.2³/3 = 5.2 m²; attitude 0.3²·1.2 rad².
  const Mat24 grown = rig.filter.covariance() - P0;
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_GT(grown(slot::kVelocity + axis, slot::kVelocity + axis), 10.7);
    EXPECT_GT(grown(slot::kPosition + axis, slot::kPosition + axis), 5.1);
    EXPECT_GT(grown(slot::kAttitude + axis, slot::kAttitude + axis), 0.107);
  }

  // The IMU again from kStart + 1.25, at rest: the filter is bridged to it
  // and goes on from it, not from the sample before the gap.
  std::vector<brisel::ImuMessage> samples;
  for (int k = 0; k <= 10; ++k) samples.push_back(rig.sample(kStart + 1.25 + 0.005 * k));
  const Vec3 v_before = rig.filter.state().velocity;
  request = rig.request(samples, kStart + 1.2, 0.1, &points);
  request.span_start = kStart + gap;
  ASSERT_TRUE(
      propagate_scan(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry, poses)
          .ok());
  // Turned for the 50 ms bridged, then held by the samples at rest.
  EXPECT_LT((rig.filter.state().velocity - Eigen::AngleAxisd(0.2 * 0.05, Vec3::UnitZ()) * v_before)
                .norm(),
            1e-4);
  EXPECT_NEAR(rig.filter.time(), kStart + 1.3, 1e-9);
  expect_invariants(rig.filter);
}

// Catches the last sample's motion held to the end of a span that ends long
// after it: with the IMU handed over in reads of half a second and
// lidar.as_sync, a walker's step caught at one point of its bob and held for
// 0.4 s of every 0.5 s ran the pose 20 m away. Up to a read of 0.25 s the
// last sample's acceleration carries the filter to the end; a longer tail is
// bridged at constant velocity.
TEST(Propagation, OnlyAShortTailIsHeldAtTheLastSamplesMotion) {
  for (const auto& [tail, held] :
       {std::pair{0.05, true}, {0.24, true}, {0.26, false}, {0.45, false}}) {
    SCOPED_TRACE(tail);
    RestingRig rig;
    const std::vector<brisel::ImuMessage> window = {rig.sample(kStart)};
    ASSERT_TRUE(imu_initialise(rig.imu, window, rig.filter).ok());
    rig.filter.set_time(kStart);
    // The last sample says 0.5 g forward.
    rig.imu.last_imu = imu_sample(kStart, rig.specific_force + Vec3(0.5, 0.0, 0.0), rig.gyro_bias);
    brisel::PredictionRequest request = rig.request({}, kStart + tail - 0.05, 0.05, nullptr);
    request.span_start = kStart;
    std::vector<PoseBufferEntry> poses;
    ASSERT_TRUE(
        propagate_scan(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry, poses)
            .ok());
    EXPECT_NEAR(rig.filter.time(), kStart + tail, 1e-9);
    const double speed = rig.filter.state().velocity.norm();
    if (held) {
      EXPECT_GT(speed, 0.8 * 0.5 * 9.81 * tail);
    } else {
      EXPECT_LT(speed, 1e-6);
    }
  }
}

// Catches a propagation before the IMU initialisation, which would scale by
// 9.81/0 and write NaN into the points.
TEST(Propagation, RefusesBeforeInitialisation) {
  Rig rig(mounted_lidar(), RigidTransform{});
  const std::vector<brisel::ImuMessage> samples = {
      imu_sample(kStart, Vec3(0, 0, 9.81), Vec3::Zero())};
  std::vector<brisel::ScanPoint> points = {{1.0f, 2.0f, 3.0f, 0.0f, 0.05f}};
  const brisel::PredictionRequest request = rig.request(samples, kStart, 0.1, &points);
  const platform::Status status =
      process_scan_imu(rig.imu, rig.filter, request, LidarVendor::Ouster, rig.no_odometry);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "EKF not initialized");
  EXPECT_EQ(points[0], (brisel::ScanPoint{1.0f, 2.0f, 3.0f, 0.0f, 0.05f}));
  EXPECT_EQ(rig.filter.time(), 0.0);
}

}  // namespace
}  // namespace tavrine_reg
