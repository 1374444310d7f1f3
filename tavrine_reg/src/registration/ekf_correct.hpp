#pragma once

// The measurement update of the filter: an iterated error-state Kalman
// update with point-to-plane residuals against the local map.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "orvik/local_map.hpp"
#include "registration/plane_match.hpp"
#include "registration/timing_spans.hpp"

namespace tavrine_reg {

/// Storage of the correction, reused from scan to scan.
struct CorrectionWork {
  std::vector<Correspondence> correspondences;  ///< accepted points, in point order
  PlaneSearch search;
};

/// Inputs of one correction besides the filter, the map and the storage.
struct CorrectionInput {
  std::span<const brisel::ScanPoint> points;  ///< deskewed, LiDAR frame
  std::uint64_t max_iter = 0;                 ///< at most max_iter + 1 iterations
  double noise = 0.0;                         ///< R: residual variance and convergence bound
  double stamp = 0.0;                         ///< s; becomes the filter time
  /// Where the iterations start; the filter's state when null. The prior
  /// of the update is the filter's state either way.
  const NominalState* start = nullptr;
};

/// `ekf_correct`. Sets the filter time to the stamp; with R <= 0 logs an
/// Error record and stops there. Otherwise iterates i = 0 … max_iter: the
/// plane search (parallel, point order kept), then with m > 0
/// correspondences the update
///   A = P_prior⁻¹ + HᵀH/R,  L = A⁻¹  (both by LU),
///   K·H = L·HᵀH/R,  K·z = L·Hᵀz/R,
///   dx = K·z + (K·H − I)·boxminus(x, x_prior),  x ← boxplus(x, dx);
/// it stops after the second iteration with every |dx_j| <= R. Finally
/// P = (I − K·H)·P_prior with the last K·H. H (one row per correspondence:
/// (n, p_I × Rᵀn), zero in the extrinsic columns) is never stored: HᵀH and
/// Hᵀz are summed over fixed blocks of correspondences, joined in block
/// order, so the result does not depend on the number of threads. The
/// iterates are kept apart from the filter, which takes the final state and
/// P together through Iekf::apply: a non-finite increment or state, or a
/// non-finite final P, leaves state and P as they were before the
/// correction, with a Warn record.
void ekf_correct(Iekf& filter, const CorrectionInput& input, const orvik::LocalMap& map,
                 CorrectionWork& work, TimingSpans& timing);

}  // namespace tavrine_reg
