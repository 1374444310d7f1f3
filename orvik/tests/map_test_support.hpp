#pragma once

// Small helpers shared by the local map tests.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/local_map.hpp"
#include "platform/log.hpp"

namespace orvik::testing {

/// The least a scan point needs: x, y, z in metres.
struct Point {
  float x, y, z;
};

inline LocalMap make_map(std::uint64_t capacity, float resolution = 1.0f,
                         NeighbourMode mode = NeighbourMode::Block, float sensitivity = 10.0f) {
  auto map = LocalMap::create(capacity, mode, resolution, sensitivity);
  EXPECT_TRUE(map.ok());
  return std::move(map).value();
}

/// Inserts points given in world coordinates (identity pose).
inline void insert(LocalMap& map, const std::vector<Point>& points, std::uint64_t stamp) {
  map.insert_scan(std::span<const Point>(points), Pose{}, stamp);
}

/// `count` points spread slightly around the centre of the unit cell
/// (ix, iy, iz), all inside it.
inline std::vector<Point> cell_points(int ix, int iy, int iz, int count = 1) {
  std::vector<Point> points;
  for (int i = 0; i < count; ++i) {
    const float d = 0.01f * static_cast<float>(i % 5) - 0.02f;
    points.push_back({static_cast<float>(ix) + 0.5f + d, static_cast<float>(iy) + 0.5f - d,
                      static_cast<float>(iz) + 0.5f + 0.5f * d});
  }
  return points;
}

inline std::int32_t unit_cell_key(int ix, int iy, int iz) { return cell_key(ix, iy, iz); }

/// Slot of the voxel filed under `key`, or −1.
inline long slot_of(const LocalMap& map, std::int32_t key) {
  const Voxel* voxel = map.find(key);
  return voxel == nullptr ? -1 : static_cast<long>(voxel - map.slots().data());
}

}  // namespace orvik::testing

namespace orvik::testing {

/// Collects the map's log records while alive.
class CapturedLog {
 public:
  CapturedLog() {
    platform::log::install_for_testing(
        "warn", [this](platform::log::Level level, std::string_view target, std::string_view text) {
          if (level == platform::log::Level::Warn && target == "orvik::localmap") {
            records_.emplace_back(text);
          }
        });
  }
  ~CapturedLog() { platform::log::install_for_testing("off"); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const std::vector<std::string>& records() const { return records_; }

 private:
  std::vector<std::string> records_;
};

inline constexpr const char* kTooManyReplacements =
    "Replacing too many points inside LRU Cache. Increase the map capacity!";

}  // namespace orvik::testing
