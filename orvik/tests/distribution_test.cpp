#include "orvik/distribution.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using orvik::Distribution;
using orvik::SymMat3f;
using orvik::Vec3f;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

/// Population mean and covariance of a point set.
Distribution gaussian_of(const std::vector<Vec3f>& points, std::uint64_t stamp = 0) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& p : points) mean += p.cast<double>();
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (const auto& p : points) {
    const Eigen::Vector3d d = p.cast<double>() - mean;
    cov += d * d.transpose();
  }
  cov /= static_cast<double>(points.size());
  return Distribution{points.size(), stamp, mean.cast<float>(),
                      SymMat3f::from_matrix(cov.cast<float>())};
}

Distribution one_point(const Vec3f& p, std::uint64_t count = 1, std::uint64_t stamp = 1) {
  return Distribution{count, stamp, p, SymMat3f{}};
}

void expect_same(const Distribution& a, const Distribution& b) {
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.last_stamp, b.last_stamp);
  EXPECT_EQ(a.mean, b.mean);
  EXPECT_EQ(a.covariance.to_matrix(), b.covariance.to_matrix());
}

// Catches a wrong gate for the two extremes: a coinciding mean must replace
// mean and covariance outright and add the counts; a far mean must change
// nothing but the stamp.
TEST(UpdateDistribution, SameMeanReplacesFarMeanIsIgnored) {
  Distribution voxel = gaussian_of({{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.2f}}, 3);
  const Vec3f mean = voxel.mean;
  Distribution incoming{7, 9, mean, SymMat3f{0.5f, 0.1f, 0, 0.4f, 0, 0.3f}};
  Distribution same = voxel;
  orvik::update_distribution(same, incoming, 9, 10.0f);
  EXPECT_EQ(same.count, 4u + 7u);
  EXPECT_EQ(same.last_stamp, 9u);
  EXPECT_EQ(same.mean, mean);
  EXPECT_EQ(same.covariance.to_matrix(), incoming.covariance.to_matrix());

  Distribution far = voxel;
  incoming.mean = mean + Vec3f(30.0f, 0, 0);
  orvik::update_distribution(far, incoming, 12, 10.0f);
  Distribution expected = voxel;
  expected.last_stamp = 12;
  expect_same(far, expected);
}

// Catches the Euclidean fall-back used for a one-point voxel (zero
// covariance must still factor thanks to the 1e-6 diagonal) and a wrong
// count weight w = max(ln n, 1) (3 points is the first count above e): with
// Δ = 3e-3 along x, m² = 9, so r = exp(−9·w / (2·10)).
TEST(UpdateDistribution, OnePointVoxelUsesMahalanobisWithCountWeight) {
  const struct {
    std::uint64_t count;
    float w;
  } cases[] = {{1, 1.0f}, {2, 1.0f}, {3, std::log(3.0f)}, {100, std::log(100.0f)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Distribution voxel = one_point({0, 0, 0}, c.count);
    orvik::update_distribution(voxel, one_point({3e-3f, 0, 0}), 2, 10.0f);
    const float r = std::exp(-9.0f * c.w / 20.0f);
    // Single-precision rounding of m² and r: a few parts in 10⁷.
    EXPECT_NEAR(voxel.mean.x(), r * 3e-3f, 1e-5f * r * 3e-3f);
    // Blended covariance: r (1 − r) Δ Δᵀ on top of two zero covariances.
    EXPECT_NEAR(voxel.covariance.xx, r * (1 - r) * 9e-6f, 1e-5f * r * (1 - r) * 9e-6f);
    EXPECT_EQ(voxel.covariance.yy, 0.0f);
    EXPECT_EQ(voxel.count, c.count + 1);
  }
}

// Catches a gate at the wrong weight (or a shortcut that gates early): on a
// one-point voxel m² = Δ² / 1e-6, so r = exp(−m² / 20) straddles 1e-5
// (exp(−11.513)) between these two distances.
TEST(UpdateDistribution, GateOpensAtOneInOneHundredThousand) {
  const struct {
    float dx;
    bool blended;
  } cases[] = {
      {0.01513f, true},   // m² ≈ 228.9, r ≈ 1.07e-5
      {0.01524f, false},  // m² ≈ 232.3, r ≈ 9.0e-6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dx);
    Distribution voxel = one_point({0, 0, 0});
    orvik::update_distribution(voxel, one_point({c.dx, 0, 0}), 2, 10.0f);
    EXPECT_EQ(voxel.count, c.blended ? 2u : 1u);
    EXPECT_EQ(voxel.mean.x() != 0.0f, c.blended);
    EXPECT_EQ(voxel.last_stamp, 2u);
  }
}

// Catches the trivial paths: an empty incoming Gaussian is no hit at all,
// an empty voxel takes the incoming Gaussian whole.
TEST(UpdateDistribution, EmptySides) {
  const Distribution voxel = one_point({1, 2, 3}, 4, 5);
  Distribution unchanged = voxel;
  orvik::update_distribution(unchanged, Distribution{}, 8, 10.0f);
  expect_same(unchanged, voxel);

  Distribution empty;
  orvik::update_distribution(empty, voxel, 8, 10.0f);
  Distribution expected = voxel;
  expected.last_stamp = 8;
  expect_same(empty, expected);
}

// Catches NaN or infinity entering a voxel through a blend: a non-finite
// weight or result leaves the Gaussian as it was (the hit still counts).
TEST(UpdateDistribution, NonFiniteBlendKeepsTheVoxel) {
  const Distribution voxel = gaussian_of({{0, 0, 0}, {0.2f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.2f}}, 3);
  const struct {
    const char* what;
    Distribution incoming;
    float sensitivity;
  } cases[] = {
      {"NaN mean", Distribution{2, 4, Vec3f(kNaN, 0, 0), SymMat3f{}}, 10.0f},
      {"infinite covariance", Distribution{2, 4, voxel.mean, SymMat3f{kInf, 0, 0, 1, 0, 1}}, 10.0f},
      {"zero sensitivity, 0/0 weight", Distribution{2, 4, voxel.mean, SymMat3f{}}, 0.0f},
      {"NaN sensitivity", Distribution{2, 4, voxel.mean, SymMat3f{}}, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Distribution blended = voxel;
    orvik::update_distribution(blended, c.incoming, 4, c.sensitivity);
    Distribution expected = voxel;
    expected.last_stamp = 4;
    expect_same(blended, expected);
  }
}

// Catches wrong pooling weights: merging the Gaussians of two point sets
// must give the Gaussian of their union.
TEST(MergeDistribution, GivesTheMomentsOfTheUnion) {
  const std::vector<Vec3f> a{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}};
  const std::vector<Vec3f> b{{3, 1, 1}, {2, 2, -1}};
  std::vector<Vec3f> both = a;
  both.insert(both.end(), b.begin(), b.end());
  Distribution acc;
  orvik::merge_distribution(acc, gaussian_of(a));
  orvik::merge_distribution(acc, Distribution{});  // an empty one changes nothing
  orvik::merge_distribution(acc, gaussian_of(b));
  const Distribution expected = gaussian_of(both);
  EXPECT_EQ(acc.count, 5u);
  EXPECT_TRUE(acc.mean.isApprox(expected.mean, 1e-6f));
  EXPECT_TRUE(acc.covariance.to_matrix().isApprox(expected.covariance.to_matrix(), 1e-5f));
}

// Catches a plain (undefined) float-to-integer cast of the pooled count.
TEST(MergeDistribution, CountSaturates) {
  const struct {
    float n;
    std::uint64_t count;
  } cases[] = {
      {kNaN, 0},
      {-1.0f, 0},
      {0.5f, 0},
      {16777216.0f, 16777216u},
      {1.9e19f, std::numeric_limits<std::uint64_t>::max()},
      {kInf, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::saturating_count(c.n), c.count) << c.n;

  Distribution acc = one_point({0, 0, 0}, std::uint64_t{1} << 63);
  orvik::merge_distribution(acc, one_point({1, 0, 0}, std::uint64_t{1} << 63));
  EXPECT_EQ(acc.count, std::numeric_limits<std::uint64_t>::max());
}

// Catches a wrong closed form: the eigenvalues must match an iterative
// solver (to single-precision accuracy relative to the largest), with λ0
// the largest; an isotropic matrix takes the p ≈ 0 branch. Each case also
// scaled by 2^-6 and 2^-12 (exactly, so the relative accuracy must stay): an
// isotropy test on the absolute size of p sent small matrices down that
// branch.
TEST(SymmetricEigenvalues, MatchIterativeSolver) {
  const SymMat3f cases[] = {
      {3, 0, 0, 1, 0, 2},
      {2, 0.5f, -0.3f, 1, 0.2f, 0.5f},
      {1e-2f, 1e-3f, 0, 1e-2f, 0, 1e-6f},
      {4, 2, 2, 4, 2, 4},
      {2, 0, 0, 2, 0, 2},
  };
  for (const auto& unscaled : cases) {
    for (const float scale : {1.0f, 0x1p-6f, 0x1p-12f}) {
      const SymMat3f m{unscaled.xx * scale, unscaled.xy * scale, unscaled.xz * scale,
                       unscaled.yy * scale, unscaled.yz * scale, unscaled.zz * scale};
      const Eigen::Vector3f expected =
          Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(m.to_matrix()).eigenvalues();  // ascending
      std::array<float, 3> got = orvik::symmetric_eigenvalues(m);
      EXPECT_NEAR(got[0], expected[2], 1e-5f * expected[2]) << m.to_matrix();
      std::sort(got.begin(), got.end());
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], expected[static_cast<Eigen::Index>(i)], 1e-5f * expected[2]);
      }
    }
  }
}

}  // namespace
