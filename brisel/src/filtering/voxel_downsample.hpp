#pragma once

// Voxel-medoid downsampling: at most one point per voxel of the leaf size,
// the real point nearest to the mean of the voxel's points, the result in
// ascending time (or in key order when the vendor gives no per-point time).
//
// Every sort runs in place on the worker pool under a total order, so the
// output never depends on the number of threads or their timing.

#include <bit>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "brisel/messages.hpp"
#include "platform/error.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {

/// A point with the key of the voxel that holds it.
struct KeyedPoint {
  std::int32_t key = 0;  ///< voxel_hash with the leaf size as voxel side
  ScanPoint point;
};

/// The keyed list of every `point_skip`-th point of `full` (indices 0, skip,
/// 2·skip, …; 0 and 1 keep every point), in the order of `full`, written to
/// `keyed` (resized; its storage is reused). Leaf size in metres.
void make_keyed(std::span<const ScanPoint> full, std::uint64_t point_skip, float leaf_size,
                std::vector<KeyedPoint>& keyed);

namespace detail {
inline std::uint32_t bits(float value) noexcept { return std::bit_cast<std::uint32_t>(value); }

// The raw bit patterns of time, x, y, z and intensity, in that order, as
// unsigned integers.
inline bool bits_less(const ScanPoint& a, const ScanPoint& b) noexcept {
  if (bits(a.time) != bits(b.time)) return bits(a.time) < bits(b.time);
  if (bits(a.x) != bits(b.x)) return bits(a.x) < bits(b.x);
  if (bits(a.y) != bits(b.y)) return bits(a.y) < bits(b.y);
  if (bits(a.z) != bits(b.z)) return bits(a.z) < bits(b.z);
  return bits(a.intensity) < bits(b.intensity);
}
}  // namespace detail

/// The total order of the keyed sort: key as a signed integer, then the raw
/// bit patterns of time, x, y, z and intensity as unsigned integers.
inline bool keyed_less(const KeyedPoint& a, const KeyedPoint& b) noexcept {
  if (a.key != b.key) return a.key < b.key;
  return detail::bits_less(a.point, b.point);
}

/// The total order of the time sorts: time, x, y, z, intensity compared as
/// floats (equal or NaN passes on), then their raw bit patterns, which only
/// decide between values that compare equal (such as 0 and -0).
inline bool time_less(const ScanPoint& a, const ScanPoint& b) noexcept {
  if (a.time < b.time) return true;
  if (b.time < a.time) return false;
  if (a.x < b.x) return true;
  if (b.x < a.x) return false;
  if (a.y < b.y) return true;
  if (b.y < a.y) return false;
  if (a.z < b.z) return true;
  if (b.z < a.z) return false;
  if (a.intensity < b.intensity) return true;
  if (b.intensity < a.intensity) return false;
  return detail::bits_less(a, b);
}

/// Sorts `keyed` in place into keyed_less order, on the worker pool.
void keyed_sort(std::vector<KeyedPoint>& keyed);

/// Sorts `points` in place into time_less order, on the worker pool.
void time_sort(std::vector<ScanPoint>& points);

/// Which of `a` and `b` lies nearer to `mean`: squared distance, then time,
/// x, y, z and intensity, each ascending; equal or NaN passes on.
std::weak_ordering medoid_order(const float mean[3], const ScanPoint& a,
                                const ScanPoint& b) noexcept;

/// Appends to `out` one point per run of equal keys of `sorted` (sorted by
/// keyed_less): the run's medoid by medoid_order, the earlier on equal.
void medoid_reduce(std::span<const KeyedPoint> sorted, std::vector<ScanPoint>& out);

/// When `timed`, the time sort of `full` (span "filter_downsample/bypass_sort");
/// otherwise `full` keeps its order.
platform::Status bypass_branch(std::vector<ScanPoint>& full, bool timed,
                               tavrine_core::TimingSet& timing);

/// The path without the full cloud: keying, keyed sort, medoid reduction
/// and, when `timed`, time sort of `out`, each recorded in `timing`. `full`
/// is read only.
platform::Status keyed_downsample(std::span<const ScanPoint> full, std::uint64_t point_skip,
                                  float leaf_size, std::vector<KeyedPoint>& keyed,
                                  std::vector<ScanPoint>& out, bool timed,
                                  tavrine_core::TimingSet& timing);

/// The path with the full cloud: keying on the calling thread, then the
/// keyed branch's sort on the whole pool, then the rest of the keyed branch
/// (medoid reduction and time sort) and bypass_branch as a fork-join pair,
/// so that the full cloud's sort overlaps the one-thread reduction. The keyed
/// branch records in a timing set of its own, as does bypass_branch;
/// `timing` merges them afterwards (keyed branch first). On return `full` is
/// in time order when `timed`.
platform::Status keyed_and_bypass_downsample(std::vector<ScanPoint>& full, std::uint64_t point_skip,
                                             float leaf_size, std::vector<KeyedPoint>& keyed,
                                             std::vector<ScanPoint>& out, bool timed,
                                             tavrine_core::TimingSet& timing);

}  // namespace brisel
