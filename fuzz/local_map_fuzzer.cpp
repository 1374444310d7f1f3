// Local map under arbitrary scans: a small map (so that replacement runs
// early), scans of arbitrary points at arbitrary poses, then plane queries.
// Checks that every plane found has a unit normal and a finite offset, and
// that the map's slots and key index agree.
//
// Input: map parameters, then scans until the input runs out; each scan is a
// pose, a point count and the points (either on a coarse grid, which makes
// planes likely, or raw floats, which reach NaN, infinities and overflow),
// then query points.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "orvik/local_map.hpp"

namespace {

using tavrine_fuzz::fail;

struct Point {
  float x, y, z;
};

// A normal divided by its own float length: a few roundings, each within
// 2^-24 relative, so 1e-5 leaves a wide margin.
constexpr float kUnitTolerance = 1e-5f;

void check_plane(const orvik::LocalMap& map, const orvik::Vec3f& at) {
  const orvik::PlaneFit fit = map.plane_query(at);
  if (!fit.found) return;
  if (!fit.normal.allFinite()) fail("plane normal not finite");
  if (std::fabs(fit.normal.norm() - 1.0f) > kUnitTolerance) fail("plane normal not unit");
  if (!std::isfinite(fit.d)) fail("plane offset not finite");
}

void check_slots(const orvik::LocalMap& map) {
  if (map.used() > map.capacity()) fail("more voxels used than the capacity");
  const std::span<const orvik::Voxel> slots = map.slots();
  for (std::uint64_t i = 0; i < map.used(); ++i) {
    const orvik::Voxel& voxel = slots[i];
    if (!voxel.occupied) continue;
    if (map.find(voxel.key) != &voxel) fail("occupied slot not found under its key");
    if (voxel.distribution.count == 0) fail("occupied voxel holds no point");
    if (!voxel.distribution.mean.allFinite()) fail("voxel mean not finite");
  }
}

float coordinate(FuzzedDataProvider& in, bool raw) {
  if (raw) return in.ConsumeFloatingPoint<float>();
  // A grid of 5 cm steps within ±6.4 m: many points per voxel.
  return 0.05f * static_cast<float>(in.ConsumeIntegral<std::int8_t>());
}

orvik::Pose pose(FuzzedDataProvider& in) {
  orvik::Pose pose;
  const double w = in.ConsumeFloatingPointInRange(-1.0, 1.0);
  const double x = in.ConsumeFloatingPointInRange(-1.0, 1.0);
  const double y = in.ConsumeFloatingPointInRange(-1.0, 1.0);
  const double z = in.ConsumeFloatingPointInRange(-1.0, 1.0);
  const double norm = std::sqrt(w * w + x * x + y * y + z * z);
  // The map takes unit rotations only: normalise, identity when degenerate.
  if (norm > 1e-6) pose.rotation = Eigen::Quaterniond(w / norm, x / norm, y / norm, z / norm);
  if (in.ConsumeBool()) {
    pose.translation = {in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>(),
                        in.ConsumeFloatingPoint<double>()};
  } else {
    pose.translation = {in.ConsumeFloatingPointInRange(-20.0, 20.0),
                        in.ConsumeFloatingPointInRange(-20.0, 20.0),
                        in.ConsumeFloatingPointInRange(-20.0, 20.0)};
  }
  return pose;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrine_fuzz::use_one_pool_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint64_t capacity = in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
  const auto mode = static_cast<orvik::NeighbourMode>(in.ConsumeIntegralInRange<int>(0, 3));
  // Within what the settings accept: positive and finite, with a finite
  // reciprocal; likewise a positive finite sensitivity.
  const float resolution = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(1e-3f, 1e3f)
                                            : in.PickValueInArray({0.5f, 1.0f, 0.1f, 1e-30f});
  const float sensitivity = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(1e-6f, 1e6f) : 10.0f;
  auto created = orvik::LocalMap::create(capacity, mode, resolution, sensitivity);
  if (!created.ok()) fail("a valid map was refused");
  orvik::LocalMap map = std::move(created).value();

  std::vector<Point> points;
  std::uint64_t stamp = 0;
  for (int scan = 0; scan < 16 && in.remaining_bytes() > 0; ++scan) {
    const orvik::Pose at = pose(in);
    const bool raw = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 400);
    points.clear();
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
      const float x = coordinate(in, raw), y = coordinate(in, raw), z = coordinate(in, raw);
      points.push_back({x, y, z});
    }
    stamp += in.ConsumeIntegralInRange<std::uint64_t>(1, 4);
    map.insert_scan(std::span<const Point>(points), at, stamp);
    check_slots(map);
    if (map.current_stamp() != stamp) fail("stamp not recorded");
  }

  // Queries at every voxel mean, then at the last scan's points and at
  // arbitrary points.
  for (const orvik::Voxel& voxel : map.slots()) {
    if (voxel.occupied) check_plane(map, voxel.distribution.mean);
  }
  for (const Point& p : points) check_plane(map, orvik::Vec3f(p.x, p.y, p.z));
  while (in.remaining_bytes() > 0) {
    const float x = in.ConsumeFloatingPoint<float>(), y = in.ConsumeFloatingPoint<float>(),
                z = in.ConsumeFloatingPoint<float>();
    check_plane(map, orvik::Vec3f(x, y, z));
  }
  return 0;
}
