#include "registration/ekf_correct.hpp"

#include <Eigen/LU>

#include <algorithm>
#include <array>

#include "platform/log.hpp"
#include "platform/parallel.hpp"

namespace tavrine_reg {
namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// Correspondences per block of the HᵀH sums. Fixed, so that the blocks and
// with them every sum are the same for any thread count.
constexpr std::size_t kBlock = 1024;

std::size_t block_count(std::size_t n) { return (n + kBlock - 1) / kBlock; }

Eigen::Quaternionf narrow(const Quat& q) {
  const std::array<double, 4> r = reported_quaternion(q);  // x, y, z, w
  return Eigen::Quaternionf(static_cast<float>(r[3]), static_cast<float>(r[0]),
                            static_cast<float>(r[1]), static_cast<float>(r[2]));
}

SearchContext search_context(const NominalState& x, const orvik::LocalMap& map) {
  return {narrow(x.extrinsic_rotation), x.extrinsic_translation.cast<float>(), narrow(x.attitude),
          x.position.cast<float>(), &map};
}

// HᵀH (top-left 6×6; the rest of the 12 columns are zero) and Hᵀz.
struct Information {
  Mat6 HtH = Mat6::Zero();
  Vec6 Htz = Vec6::Zero();
};

// Two doubles that the compiler keeps in one vector register: each
// operation acts on both lanes, as the scalar operation would on each.
using Pair = double __attribute__((vector_size(16)));

// Sums over fixed blocks, joined in block order: the same bits for any
// number of threads. Within a block, a row h of H is taken as three pairs
// h0, h1, h2 and only the blocks hI·hJᵀ with I <= J of HᵀH are summed, two
// products per instruction: HᵀH is symmetric and a·b = b·a bit for bit, so
// the blocks below the diagonal copied from them are what the full sum gives.
Information information(const NominalState& x, std::span<const Correspondence> matches) {
  const Mat3 R = x.attitude.toRotationMatrix();
  const Mat3 R_ext = x.extrinsic_rotation.toRotationMatrix();
  const std::size_t blocks = block_count(matches.size());
  std::vector<Information> partial(blocks);
  platform::parallel::for_each(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(matches.size(), begin + kBlock);
    // sIJ[j] is column j of block hI·hJᵀ.
    Pair s00[2]{}, s01[2]{}, s02[2]{}, s11[2]{}, s12[2]{}, s22[2]{};
    Pair t0{}, t1{}, t2{};
    for (std::size_t k = begin; k != end; ++k) {
      const Correspondence& c = matches[k];
      const Vec3 n = c.normal.cast<double>();
      const Vec3 p_imu = R_ext * c.body.cast<double>() + x.extrinsic_translation;
      const Vec3 p_world = R * p_imu + x.position;
      const Vec3 lever = p_imu.cross(R.transpose() * n);
      const double z = -(n.dot(p_world) + static_cast<double>(c.d));
      const Pair h0{n.x(), n.y()}, h1{n.z(), lever.x()}, h2{lever.y(), lever.z()};
      for (int j = 0; j < 2; ++j) {
        s00[j] += h0 * h0[j];
        s01[j] += h0 * h1[j];
        s02[j] += h0 * h2[j];
        s11[j] += h1 * h1[j];
        s12[j] += h1 * h2[j];
        s22[j] += h2 * h2[j];
      }
      t0 += h0 * z;
      t1 += h1 * z;
      t2 += h2 * z;
    }
    const Pair* columns[3][3] = {{s00, s01, s02}, {nullptr, s11, s12}, {nullptr, nullptr, s22}};
    Information& sum = partial[b];
    for (int I = 0; I < 3; ++I) {
      for (int J = I; J < 3; ++J) {
        for (int j = 0; j < 2; ++j) {
          for (int i = 0; i < 2; ++i) {
            sum.HtH(2 * I + i, 2 * J + j) = sum.HtH(2 * J + j, 2 * I + i) = columns[I][J][j][i];
          }
        }
      }
    }
    const Pair t[3] = {t0, t1, t2};
    for (int i = 0; i < 6; ++i) sum.Htz(i) = t[i / 2][i % 2];
  });
  Information total;
  for (const Information& p : partial) {
    total.HtH += p.HtH;
    total.Htz += p.Htz;
  }
  return total;
}

bool converged(const Vec24& dx, double bound) { return (dx.array().abs() <= bound).all(); }

}  // namespace

void ekf_correct(Iekf& filter, const CorrectionInput& input, const orvik::LocalMap& map,
                 CorrectionWork& work, TimingSpans& timing) {
  filter.set_time(input.stamp);
  const double R = input.noise;
  if (!(R > 0.0)) {
    platform::log::error(kIekfLogTarget,
                         "IEKF: Non\u2011positive measurement noise covariance, skipping update.");
    return;
  }
  timing.start("ekf_correct/it");
  // The iterates live here; the filter keeps the prior until `apply` takes
  // the final state together with its covariance.
  const NominalState& x_prior = filter.state();
  NominalState x = input.start != nullptr ? *input.start : x_prior;
  const Mat24 P_prior = filter.covariance();
  const Mat24 P_prior_inv = Eigen::PartialPivLU<Mat24>(P_prior).inverse();
  work.search.start(input.points);
  MeasurementBuffers& buffers = filter.measurement();
  bool updated = false;
  int converged_count = 0;
  // i runs 0 … max_iter inclusive; the exit test comes last so that
  // max_iter + 1 is never computed (it wraps for the largest max_iter).
  for (std::uint64_t i = 0;; ++i) {
    timing.start("ekf_correct/it/model");
    timing.start("ekf_correct/model/planes");
    work.search.run(search_context(x, map), work.correspondences);
    timing.stop("ekf_correct/model/planes");
    const std::size_t m = work.correspondences.size();
    Information info;
    if (m > 0) {
      timing.start("ekf_correct/model/jacobian");
      info = information(x, work.correspondences);
      timing.stop("ekf_correct/model/jacobian");
    }
    timing.stop("ekf_correct/it/model");

    if (m > 0) {
      timing.start("ekf_correct/it/info_mat");
      const Vec24 dx_prior = boxminus(x, x_prior);
      buffers.HtH.setZero();
      buffers.HtH.topLeftCorner<6, 6>() = info.HtH;
      timing.stop("ekf_correct/it/info_mat");

      timing.start("ekf_correct/it/lhs");
      const Mat24 A = P_prior_inv + buffers.HtH / R;
      const Mat24 L = Eigen::PartialPivLU<Mat24>(A).inverse();
      timing.stop("ekf_correct/it/lhs");

      timing.start("ekf_correct/it/gain");
      // K = L·H̃ᵀ/R, so K·H̃ = L·(HᵀH)/R and K·z = L·(Hᵀz)/R: only the
      // first six columns of L take part.
      buffers.KH.setZero();
      buffers.KH.leftCols<6>().noalias() = L.leftCols<6>() * info.HtH / R;
      const Vec24 Kz = L.leftCols<6>() * info.Htz / R;
      const Vec24 dx = Kz + (buffers.KH - Mat24::Identity()) * dx_prior;
      timing.stop("ekf_correct/it/gain");
      updated = true;

      timing.start("ekf_correct/it/state");
      const NominalState next = boxplus(x, dx);
      if (!dx.allFinite() || !next.all_finite()) {
        platform::log::warn(kIekfLogTarget, "IEKF: NaN detected in iteration {}, aborting.", i);
        timing.stop("ekf_correct/it/state");
        timing.stop("ekf_correct/it");
        return;
      }
      x = next;
      if (converged(dx, R)) ++converged_count;
      timing.stop("ekf_correct/it/state");
    }
    if (converged_count >= 2 || i == input.max_iter) break;
  }
  timing.stop("ekf_correct/it");

  timing.start("ekf_correct/cov");
  if (updated) {
    const Mat24 P = (Mat24::Identity() - buffers.KH) * P_prior;
    if (!filter.apply(x, P)) {
      platform::log::warn(kIekfLogTarget,
                          "IEKF: Non-finite covariance after the update, keeping the prior state.");
    }
  }
  timing.stop("ekf_correct/cov");
}

}  // namespace tavrine_reg
