// The point-to-plane correction: against a plain transcription of its
// formulas, its iteration rule, its abnormal outcomes and its independence
// of the thread count.

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cstring>
#include <limits>

#include "filter_test_support.hpp"
#include "platform/parallel.hpp"
#include "registration/ekf_correct.hpp"
#include "registration_fixture.hpp"

namespace tavrine_reg {
namespace {

using test::expect_invariants;
using test::LogCapture;

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// The true LiDAR pose (identity extrinsic: the IMU pose) and a filter placed
// off it by a few centimetres and a fraction of a degree.
struct Room {
  std::vector<Vec3> world = test::room_points(0.1);
  orvik::LocalMap map = test::room_map(world);
  RigidTransform truth;
  std::vector<brisel::ScanPoint> scan;
  Iekf filter{RigidTransform{}, 9.81};

  explicit Room(std::size_t stride = 7) {
    truth.rotation = Quat(Eigen::AngleAxisd(0.2, Vec3(0.1, 0.2, 1.0).normalized()));
    truth.translation = Vec3(-1.0, 0.4, 0.3);
    scan = test::scan_of(test::away_from_edges(world), truth, stride, 0.01);
    filter.mark_initialised();
    NominalState& x = filter.state();
    x.attitude = with_nonnegative_w(truth.rotation * so3_exp(Vec3(0.004, -0.003, 0.006)));
    x.position = truth.translation + Vec3(0.05, -0.04, 0.03);
    x.velocity = Vec3(1.0, 0.2, 0.0);
    Mat24 P = Mat24::Identity() * 0.01;
    P.block<3, 3>(0, 12) = Mat3::Identity() * 0.002;  // position–velocity coupling
    P.block<3, 3>(12, 0) = Mat3::Identity() * 0.002;
    filter.set_covariance(P);
  }

  CorrectionInput input(std::uint64_t max_iter = 4, double noise = 0.001) const {
    return {.points = scan, .max_iter = max_iter, .noise = noise, .stamp = 42.0};
  }
};

// The search context of state x: rotations and translations narrowed.
SearchContext context_at(const NominalState& x, const orvik::LocalMap& map) {
  const auto narrow = [](const Quat& q) {
    const auto r = reported_quaternion(q);
    return Eigen::Quaternionf(float(r[3]), float(r[0]), float(r[1]), float(r[2]));
  };
  return {narrow(x.extrinsic_rotation), x.extrinsic_translation.cast<float>(), narrow(x.attitude),
          x.position.cast<float>(), &map};
}

// The correction as written out, formula by formula: H (m × 12), K (24 × m),
// both inverses inside the loop, plane fits straight from the map.
void reference_correct(Iekf& filter, const CorrectionInput& in, const orvik::LocalMap& map) {
  filter.set_time(in.stamp);
  const double R = in.noise;
  const NominalState x_prior = filter.state();
  const Mat24 P_prior = filter.covariance();
  Mat24 KH = Mat24::Zero();
  bool updated = false;
  int converged = 0;
  for (std::uint64_t i = 0;; ++i) {
    const NominalState& x = filter.state();
    const SearchContext context = context_at(x, map);
    std::vector<Correspondence> matches;
    for (const auto& p : in.points) {
      if (auto c = match_point_to_plane(p, context)) matches.push_back(*c);
    }
    const auto m = static_cast<Eigen::Index>(matches.size());
    if (m > 0) {
      Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, 24);  // H̃: H with 12 zero columns
      Eigen::VectorXd z(m);
      const Mat3 Rw = x.attitude.toRotationMatrix(), Re = x.extrinsic_rotation.toRotationMatrix();
      for (Eigen::Index k = 0; k < m; ++k) {
        const Correspondence& c = matches[static_cast<std::size_t>(k)];
        const Vec3 n = c.normal.cast<double>();
        const Vec3 p_I = Re * c.body.cast<double>() + x.extrinsic_translation;
        const Vec3 p_W = Rw * p_I + x.position;
        H.block<1, 3>(k, 0) = n.transpose();
        H.block<1, 3>(k, 3) = p_I.cross(Rw.transpose() * n).transpose();
        z[k] = -(n.dot(p_W) + double(c.d));
      }
      const Vec24 dprior = boxminus(x, x_prior);
      const Mat24 HtH = H.transpose() * H;
      const Mat24 A = Mat24(P_prior.inverse()) + HtH / R;
      const Mat24 L = A.inverse();
      const Eigen::MatrixXd K = L * H.transpose() / R;
      KH = K * H;
      const Vec24 dx = K * z + (KH - Mat24::Identity()) * dprior;
      updated = true;
      filter.state() = boxplus(x, dx);
      if ((dx.array().abs() <= R).all()) ++converged;
    }
    if (converged >= 2 || i == in.max_iter) break;
  }
  if (updated) filter.set_covariance((Mat24::Identity() - KH) * P_prior);
}

std::size_t iterations(const tavrine_core::TimingSet& set) {
  const auto* e = set.find("ekf_correct/model/planes");
  return e == nullptr ? 0 : static_cast<std::size_t>(e->count);
}

// A LiDAR mounted off the IMU, with an extrinsic that P couples to the pose,
// so that every increment moves it and the search must move the points
// with it.
void couple_extrinsic(Room& room) {
  NominalState& x = room.filter.state();
  x.extrinsic_rotation = with_nonnegative_w(so3_exp(Vec3(0.0, 0.0, 0.3)));
  x.extrinsic_translation = Vec3(0.2, -0.1, 0.05);
  // The scan is taken by the same LiDAR: the IMU pose is the LiDAR pose
  // moved back through the extrinsic.
  x.attitude = with_nonnegative_w(x.attitude * x.extrinsic_rotation.conjugate());
  x.position -= x.attitude * x.extrinsic_translation;
  Mat24 P = room.filter.covariance();
  P.block<6, 6>(slot::kExtrinsicRotation, slot::kPosition) =
      Eigen::Matrix<double, 6, 6>::Identity() * 0.003;
  P.block<6, 6>(slot::kPosition, slot::kExtrinsicRotation) =
      Eigen::Matrix<double, 6, 6>::Identity() * 0.003;
  room.filter.set_covariance(P);
}

// Catches a fast path (cached plane fits, points kept in the IMU frame from
// one iteration to the next, HᵀH and Hᵀz sums, K·H from L) that departs from
// the formulas it replaces.
TEST(EkfCorrect, MatchesTranscription) {
  for (const bool coupled : {false, true}) {
    for (std::uint64_t max_iter : {std::uint64_t{0}, std::uint64_t{4}}) {
      Room fast, slow, start;
      if (coupled) {
        for (Room* r : {&fast, &slow, &start}) couple_extrinsic(*r);
      }
      CorrectionWork work;
      tavrine_core::TimingSet timing;
      TimingSpans spans(timing);
      ekf_correct(fast.filter, fast.input(max_iter), fast.map, work, spans);
      reference_correct(slow.filter, slow.input(max_iter), slow.map);

      const Vec24 step = boxminus(slow.filter.state(), start.filter.state());
      const Vec24 gap = boxminus(fast.filter.state(), slow.filter.state());
      ASSERT_GT(step.norm(), 0.01);  // the correction did move the state
      if (coupled) {
        ASSERT_GT(step.segment<6>(slot::kExtrinsicRotation).norm(), 1e-4);
      }
      EXPECT_LE(gap.norm(), 1e-9 * step.norm()) << max_iter << coupled;
      const Mat24& P = slow.filter.covariance();
      EXPECT_LE((fast.filter.covariance() - P).norm(), 1e-9 * P.norm()) << max_iter << coupled;
      EXPECT_EQ(fast.filter.time(), 42.0);
      expect_invariants(fast.filter);
    }
  }
}

// Catches a correction that does not pull the state onto the true pose.
TEST(EkfCorrect, RecoversThePose) {
  Room s;
  CorrectionWork work;
  tavrine_core::TimingSet timing;
  TimingSpans spans(timing);
  ekf_correct(s.filter, s.input(), s.map, work, spans);
  EXPECT_LT((s.filter.state().position - s.truth.translation).norm(), 0.005);
  EXPECT_LT(s.filter.state().attitude.angularDistance(s.truth.rotation), 0.001);
  EXPECT_LE(iterations(timing), 5u);
  EXPECT_GT(work.correspondences.size(), s.scan.size() * 9 / 10);
}

// Catches a plane search that reuses what an earlier iteration computed
// (points in the IMU frame, cells and their fits) after the state moved.
TEST(PlaneSearch, EveryIterationMatchesThePointByPointSearch) {
  Room room(3);
  // Walls with some roughness, so that no two cells fit the same plane.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  std::vector<Vec3> rough = room.world;
  for (Vec3& p : rough) p += Vec3(jitter(rng), jitter(rng), jitter(rng));
  room.map = test::room_map(rough);
  const Quat turn = so3_exp(Vec3(0.0, 0.02, 0.05));
  const Vec3 shift(0.3, -0.2, 0.1);
  // One correction's iterations: the pose moves, then the extrinsic
  // rotation, then its translation, then everything returns.
  std::vector<NominalState> steps(5, room.filter.state());
  steps[1].attitude = with_nonnegative_w(steps[1].attitude * turn);
  steps[1].position += shift;
  steps[2].extrinsic_rotation = turn;
  steps[3].extrinsic_rotation = turn;
  steps[3].extrinsic_translation = shift;
  PlaneSearch search;
  search.start(room.scan);
  std::vector<Correspondence> found;
  for (std::size_t step = 0; step < steps.size(); ++step) {
    const SearchContext context = context_at(steps[step], room.map);
    search.run(context, found);
    std::vector<Correspondence> expected;
    for (const auto& p : room.scan) {
      if (auto c = match_point_to_plane(p, context)) expected.push_back(*c);
    }
    ASSERT_GT(expected.size(), room.scan.size() / 10) << step;
    ASSERT_EQ(found.size(), expected.size()) << step;
    for (std::size_t k = 0; k < found.size(); ++k) {
      ASSERT_EQ(found[k].body, expected[k].body) << step << " " << k;
      ASSERT_EQ(found[k].normal, expected[k].normal) << step << " " << k;
      ASSERT_EQ(found[k].d, expected[k].d) << step << " " << k;
    }
  }
}

// Catches results that depend on how the points are split among threads.
TEST(EkfCorrect, SameBitsForAnyThreadCount) {
  const auto run = [](std::size_t threads) {
    Room s(3);
    CorrectionWork work;
    tavrine_core::TimingSet timing;
    TimingSpans spans(timing);
    platform::parallel::run_with_threads(
        threads, [&] { ekf_correct(s.filter, s.input(), s.map, work, spans); });
    return std::pair(s.filter.state(), Mat24(s.filter.covariance()));
  };
  const auto [x1, P1] = run(1);
  const auto [x4, P4] = run(4);
  EXPECT_EQ(std::memcmp(&x1, &x4, sizeof(NominalState)), 0);
  EXPECT_EQ(std::memcmp(P1.data(), P4.data(), sizeof(Mat24)), 0);
}

// Catches a wrong iteration bound: max_iter + 1 iterations without
// convergence (one for max_iter 0), an early end at the second converged
// iteration, and no wrap of max_iter + 1 at the largest bound.
TEST(EkfCorrect, IterationRule) {
  struct Case {
    std::uint64_t max_iter;
    double noise;  // also the convergence bound
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 0.001, 1},
      // A bound no increment meets: every iteration runs.
      {4, 1e-30, 5},
      {2, 1e-30, 3},
      // A clean scan's increments fall below the bound from iteration 1 on.
      {4, 0.001, 3},
      {10, 0.001, 3},
      {kNoBound, 0.001, 3},
  };
  for (const Case& c : cases) {
    Room s;
    CorrectionWork work;
    tavrine_core::TimingSet timing;
    TimingSpans spans(timing);
    ekf_correct(s.filter, s.input(c.max_iter, c.noise), s.map, work, spans);
    EXPECT_EQ(iterations(timing), c.expected) << c.max_iter << " " << c.noise;
    expect_invariants(s.filter);
  }
}

// Catches the abnormal outcomes: a non-positive noise, a scan with no
// correspondence, a non-finite increment, a non-finite final covariance.
TEST(EkfCorrect, AbnormalOutcomes) {
  const LogCapture log;
  {
    Room s;
    const NominalState x = s.filter.state();
    CorrectionWork work;
    tavrine_core::TimingSet timing;
    TimingSpans spans(timing);
    ekf_correct(s.filter, s.input(4, 0.0), s.map, work, spans);
    EXPECT_EQ(log.count("IEKF: Non\u2011positive measurement noise covariance, skipping update."),
              1u);
    EXPECT_EQ(std::memcmp(&x, &s.filter.state(), sizeof x), 0);
    EXPECT_EQ(s.filter.time(), 42.0);
    EXPECT_TRUE(timing.evaluations().empty());
  }
  {
    // Every point a metre from the walls: no plane accepts it.
    Room s;
    for (auto& p : s.scan) p.z += 100.0f;
    const NominalState x = s.filter.state();
    const Mat24 P = s.filter.covariance();
    CorrectionWork work;
    tavrine_core::TimingSet timing;
    TimingSpans spans(timing);
    ekf_correct(s.filter, s.input(4), s.map, work, spans);
    EXPECT_EQ(iterations(timing), 5u);
    EXPECT_EQ(std::memcmp(&x, &s.filter.state(), sizeof x), 0);
    EXPECT_TRUE(s.filter.covariance() == P);
  }
  EXPECT_EQ(log.records.size(), 1u);
  // A NaN in P gives a non-finite increment; a finite prior that is no
  // longer positive semi-definite (a position–velocity coupling of 1e200)
  // gives finite increments but a non-finite final covariance. Both leave
  // state and P as they were.
  struct Broken {
    int row, col;
    double value;
    const char* record;
    bool stops_in_loop;
  };
  const Broken cases[] = {
      {20, 20, std::numeric_limits<double>::quiet_NaN(),
       "IEKF: NaN detected in iteration 0, aborting.", true},
      {0, 12, 1e200, "IEKF: Non-finite covariance after the update, keeping the prior state.",
       false},
  };
  for (const Broken& c : cases) {
    Room s;
    Mat24 P = s.filter.covariance();
    P(c.row, c.col) = P(c.col, c.row) = c.value;
    s.filter.set_covariance(P);
    const Mat24 P_before = s.filter.covariance();
    const NominalState x = s.filter.state();
    CorrectionWork work;
    tavrine_core::TimingSet timing;
    TimingSpans spans(timing);
    ekf_correct(s.filter, s.input(4), s.map, work, spans);
    EXPECT_EQ(log.count(c.record), 1u) << c.record;
    EXPECT_EQ(std::memcmp(&x, &s.filter.state(), sizeof x), 0) << c.record;
    EXPECT_EQ(std::memcmp(P_before.data(), s.filter.covariance().data(), sizeof P_before), 0);
    EXPECT_EQ(timing.find("ekf_correct/cov") == nullptr, c.stops_in_loop);
  }
}

// Catches an extrinsic that moves although P couples it to nothing the
// residuals see.
TEST(EkfCorrect, UncoupledExtrinsicStays) {
  Room s;
  s.filter.state().extrinsic_rotation = with_nonnegative_w(so3_exp(Vec3(0.01, 0.0, 0.0)));
  s.filter.state().extrinsic_translation = Vec3(0.1, 0.0, 0.0);
  const NominalState x = s.filter.state();
  CorrectionWork work;
  tavrine_core::TimingSet timing;
  TimingSpans spans(timing);
  ekf_correct(s.filter, s.input(), s.map, work, spans);
  EXPECT_NEAR(s.filter.state().extrinsic_rotation.angularDistance(x.extrinsic_rotation), 0.0,
              1e-12);
  EXPECT_LT((s.filter.state().extrinsic_translation - x.extrinsic_translation).norm(), 1e-12);
}

}  // namespace
}  // namespace tavrine_reg
