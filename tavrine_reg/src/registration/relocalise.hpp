#pragma once

// Where the correction of a scan that returns after a silence starts. Dead
// reckoning through the silence leaves the prediction further from the truth
// than the plane search reaches (a point is matched within about a third of
// a metre of its plane), so the correction would find few planes, or the
// wrong ones. The search below tries the predicted pose moved within its own
// uncertainty and starts the correction from the pose that lays most of the
// scan onto the map; the prior of the correction stays the prediction.

#include <cstddef>
#include <span>
#include <vector>

#include "brisel/messages.hpp"
#include "iekf/state.hpp"
#include "orvik/local_map.hpp"

namespace tavrine_reg {

/// How far the search reaches at most from the prediction: horizontally,
/// vertically (m) and in heading about gravity (rad). Beyond, a scan that
/// has lost the map starts a new one instead.
inline constexpr double kReachHorizontal = 3.0;
inline constexpr double kReachVertical = 1.0;
inline constexpr double kReachHeading = 0.4;

/// Places of the coarse grid refined besides the prediction.
inline constexpr std::size_t kReturningStarts = 3;

/// States the correction of a returning scan may start from besides the
/// prediction `x` (covariance `P`): `x` moved by a world translation and a
/// turn about gravity through the IMU origin, up to three standard
/// deviations of `P` on each and at most the reaches above. Candidates are
/// scored by how much of a fixed sample of the `points` (LiDAR frame) they
/// lay onto planes of `map`: the prediction and the kReturningStarts best,
/// apart from each other, of a coarse grid over its spread are each refined
/// on two finer grids, and those that clearly beat the prediction are
/// returned, best first. Parallel over candidates; the answer does not
/// depend on the number of threads.
std::vector<NominalState> returning_starts(std::span<const brisel::ScanPoint> points,
                                           const NominalState& x, const Mat24& P,
                                           const orvik::LocalMap& map);

}  // namespace tavrine_reg
