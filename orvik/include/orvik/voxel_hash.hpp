#pragma once

// The voxel key shared by the local map and the scan downsampler.

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvik {

/// Cell index of one coordinate already multiplied by the inverse voxel side:
/// floor(scaled) as a signed 32-bit integer, saturated at the limits of the
/// type; NaN gives 0.
inline std::int32_t cell_index(float scaled) noexcept {
  // 2^31 is exact in single precision; every float in [−2^31, 2^31) has its
  // truncation in range.
  if (!(scaled >= -2147483648.0f)) {
    return std::isnan(scaled) ? 0 : std::numeric_limits<std::int32_t>::min();
  }
  if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  const auto truncated = static_cast<std::int32_t>(scaled);
  // Truncation rounds negative non-integers up; floor is one below. (Floats
  // of magnitude 2^24 and above are integers, so the comparison is exact.)
  return static_cast<float>(truncated) > scaled ? truncated - 1 : truncated;
}

/// Key of the cell (ix, iy, iz): ix·73856093 + iy·471943 + iz·83492791 in
/// wrapping 32-bit arithmetic. Distinct cells may share a key; the map then
/// treats them as one voxel.
constexpr std::int32_t cell_key(std::int32_t ix, std::int32_t iy, std::int32_t iz) noexcept {
  const std::uint32_t key = static_cast<std::uint32_t>(ix) * 73856093u +
                            static_cast<std::uint32_t>(iy) * 471943u +
                            static_cast<std::uint32_t>(iz) * 83492791u;
  return static_cast<std::int32_t>(key);  // modular since C++20
}

/// Key of the voxel holding (x, y, z) (metres) on a grid whose inverse side
/// is `inv_side` (1 / side in single precision).
inline std::int32_t voxel_hash_scaled(float x, float y, float z, float inv_side) noexcept {
  return cell_key(cell_index(x * inv_side), cell_index(y * inv_side), cell_index(z * inv_side));
}

/// `voxel_hash`: key of the voxel of side `side` (metres) holding (x, y, z).
inline std::int32_t voxel_hash(float x, float y, float z, float side) noexcept {
  return voxel_hash_scaled(x, y, z, 1.0f / side);
}

}  // namespace orvik
