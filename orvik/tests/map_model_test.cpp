// The map against a plain model of its rules: every voxel Gaussian grouped
// by a full sort, filed one by one through a std::unordered_map, and the
// eviction order re-sorted in full after every scan with exact 128-bit
// products. The map ranks lazily, sorts by radix and skips work where the
// outcome is known; whatever the scans, both must hold the same voxels bit
// for bit and drop the same Gaussians.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "map_test_support.hpp"
#include "orvik/local_map.hpp"

namespace {

using namespace orvik::testing;
using orvik::Distribution;
using orvik::KeyedPoint;
using orvik::LocalMap;

__extension__ typedef unsigned __int128 u128;

class ModelMap {
 public:
  ModelMap(std::uint64_t capacity, float resolution, float sensitivity)
      : slots_(capacity),
        order_(capacity),
        capacity_(capacity),
        resolution_(resolution),
        sensitivity_(sensitivity) {}

  void insert_scan(const std::vector<Point>& points, const orvik::Pose& pose, std::uint64_t stamp) {
    std::vector<KeyedPoint> keyed;
    orvik::transform_and_key(std::span<const Point>(points), pose, resolution_, keyed);
    // By key; within a voxel by the coordinates' bits, the summation order
    // the map uses so that its sums do not depend on the sort.
    std::sort(keyed.begin(), keyed.end(), [](const KeyedPoint& a, const KeyedPoint& b) {
      const auto bits = [](const KeyedPoint& p) {
        return std::array<std::uint32_t, 3>{std::bit_cast<std::uint32_t>(p.x),
                                            std::bit_cast<std::uint32_t>(p.y),
                                            std::bit_cast<std::uint32_t>(p.z)};
      };
      if (a.key != b.key) return a.key < b.key;
      return bits(a) < bits(b);
    });
    for (std::size_t begin = 0; begin < keyed.size();) {
      std::size_t end = begin;
      while (end < keyed.size() && keyed[end].key == keyed[begin].key) ++end;
      float sx = 0, sy = 0, sz = 0;
      for (std::size_t i = begin; i < end; ++i) {
        sx += keyed[i].x;
        sy += keyed[i].y;
        sz += keyed[i].z;
      }
      const auto n = static_cast<float>(end - begin);
      const orvik::Vec3f mean(sx / n, sy / n, sz / n);
      float c[6] = {0, 0, 0, 0, 0, 0};
      for (std::size_t i = begin; i < end; ++i) {
        const float d[3] = {keyed[i].x - mean.x(), keyed[i].y - mean.y(), keyed[i].z - mean.z()};
        c[0] += d[0] * d[0];
        c[1] += d[0] * d[1];
        c[2] += d[0] * d[2];
        c[3] += d[1] * d[1];
        c[4] += d[1] * d[2];
        c[5] += d[2] * d[2];
      }
      const float inv_n = 1.0f / n;
      const Distribution g{end - begin, stamp, mean,
                           orvik::SymMat3f{inv_n * c[0], inv_n * c[1], inv_n * c[2], inv_n * c[3],
                                           inv_n * c[4], inv_n * c[5]}};
      if (mean.allFinite() && g.covariance.all_finite()) {
        insert_distribution(g, orvik::voxel_hash(mean.x(), mean.y(), mean.z(), resolution_), stamp);
      }
      begin = end;
    }
    rebuild(stamp);
  }

  struct Slot {
    bool occupied = false;
    std::int32_t key = 0;
    Distribution distribution;
  };
  std::vector<Slot> slots_;
  std::vector<std::optional<std::uint64_t>> order_;
  std::unordered_map<std::int32_t, std::uint64_t> index_;
  std::uint64_t used_ = 0, cursor_ = 0, drops_ = 0;

 private:
  void insert_distribution(const Distribution& g, std::int32_t key, std::uint64_t stamp) {
    const auto found = index_.find(key);
    if (found != index_.end()) {
      orvik::update_distribution(slots_[found->second].distribution, g, stamp, sensitivity_);
      return;
    }
    if (used_ < capacity_) {
      slots_[used_] = Slot{true, key, g};
      order_[used_] = used_;
      index_[key] = used_;
      ++used_;
      return;
    }
    if (cursor_ >= capacity_) {
      ++drops_;
      return;
    }
    const std::uint64_t victim = *order_[cursor_++];
    index_.erase(slots_[victim].key);
    slots_[victim] = Slot{true, key, g};
    index_[key] = victim;
  }

  void rebuild(std::uint64_t stamp) {
    if (used_ < capacity_) return;
    cursor_ = 0;
    struct Entry {
      std::uint64_t slot, age, count;
    };
    std::vector<Entry> scratch;
    for (const auto& entry : order_) {
      const Distribution& d = slots_[*entry].distribution;
      scratch.push_back({*entry, stamp > d.last_stamp ? stamp - d.last_stamp : 0, d.count});
    }
    // Ties (which the rules leave open) by slot, as the map breaks them.
    std::sort(scratch.begin(), scratch.end(), [](const Entry& a, const Entry& b) {
      if ((a.count == 0) != (b.count == 0)) return a.count == 0;
      if (a.count != 0) {
        const u128 lhs = static_cast<u128>(a.age) * b.count;
        const u128 rhs = static_cast<u128>(b.age) * a.count;
        if (lhs != rhs) return lhs > rhs;
      }
      return a.slot < b.slot;
    });
    for (std::size_t i = 0; i < scratch.size(); ++i) order_[i] = scratch[i].slot;
  }

  std::uint64_t capacity_;
  float resolution_, sensitivity_;
};

void expect_same_map(const LocalMap& map, const ModelMap& model, int scan) {
  ASSERT_EQ(map.used(), model.used_) << "scan " << scan;
  for (std::size_t i = 0; i < model.slots_.size(); ++i) {
    const orvik::Voxel& got = map.slots()[i];
    const ModelMap::Slot& want = model.slots_[i];
    const Distribution &a = got.distribution, &b = want.distribution;
    ASSERT_EQ(got.occupied, want.occupied) << "scan " << scan << " slot " << i;
    if (!want.occupied) continue;
    ASSERT_TRUE(got.key == want.key && a.count == b.count && a.last_stamp == b.last_stamp &&
                std::memcmp(a.mean.data(), b.mean.data(), sizeof(float) * 3) == 0 &&
                std::memcmp(&a.covariance, &b.covariance, sizeof(orvik::SymMat3f)) == 0)
        << "scan " << scan << " slot " << i << ": key " << got.key << " vs " << want.key
        << ", count " << a.count << " vs " << b.count << ", stamp " << a.last_stamp << " vs "
        << b.last_stamp;
  }
}

struct Drive {
  const char* what;
  std::uint64_t capacity;
  int scans;
  int cells_per_scan;  // new cells visited by a scan
  int revisits;        // old cells a scan hits again
  std::uint64_t first_stamp;
  std::uint64_t step;  // stamps advance by step plus 0 to jitter
  std::uint64_t jitter;
  bool backwards;  // every fifth scan steps back instead
};

// Catches any difference the map's shortcuts make to the voxels it holds:
// a lazily ranked eviction order that misses or reorders a victim, a rest
// ranked from ages the scan has already changed, float rank keys that
// merge ratios the exact products tell apart, backward stamps, hits that
// move the cursor, drops, and gated or accepted blends.
TEST(LocalMapModel, SameVoxelsAsThePlainRules) {
  const Drive drives[] = {
      {"tiny map, whole orders, drops", 24, 40, 30, 10, 1, 1, 2, true},
      {"ranked prefixes and their rest", 9000, 24, 600, 300, 5, 1, 3, false},
      // Ages near multiples of 1e8 make ratios that single precision rounds
      // together while the exact products still tell them apart.
      {"ratios equal in single precision", 9000, 24, 600, 300, 7, 100000000, 3, false},
      // The same below 2^24, where the keys are divided in single precision.
      {"close ratios of narrow stamps", 9000, 24, 600, 300, 5, 600000, 3, false},
      // Stamps pass 2^32 while the map replaces: the exact snapshot must
      // take over from the 32-bit one without losing a slot.
      {"stamps crossing 32 bits", 9000, 24, 600, 300, (std::uint64_t{1} << 32) - 1800, 100, 3,
       false},
      {"stamps beyond 2^53", 300, 20, 120, 60, std::uint64_t{1} << 60, 1, 50, true},
  };
  for (const Drive& drive : drives) {
    SCOPED_TRACE(drive.what);
    CapturedLog log;
    LocalMap map = make_map(drive.capacity, 0.5f, orvik::NeighbourMode::Block, 10.0f);
    ModelMap model(drive.capacity, 0.5f, 10.0f);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> inside(0.02f, 0.48f);
    std::vector<std::array<int, 3>> visited;
    std::uint64_t stamp = drive.first_stamp;
    int next_cell = 0;
    for (int s = 0; s < drive.scans; ++s) {
      std::vector<Point> scan;
      const auto add_cell = [&](const std::array<int, 3>& c, int points) {
        for (int k = 0; k < points; ++k) {
          scan.push_back({0.5f * static_cast<float>(c[0]) + inside(rng),
                          0.5f * static_cast<float>(c[1]) + inside(rng),
                          0.5f * static_cast<float>(c[2]) + inside(rng)});
        }
      };
      // The last scan of a larger drive visits far more cells than were
      // ranked ahead, so its victims run into the rest of the order.
      const int fresh = (s == drive.scans - 1 && drive.capacity > 1000) ? 10 * drive.cells_per_scan
                                                                        : drive.cells_per_scan;
      for (int i = 0; i < fresh; ++i, ++next_cell) {
        const std::array<int, 3> cell{next_cell % 97 - 48, (next_cell / 97) % 89 - 44,
                                      next_cell / (97 * 89)};
        visited.push_back(cell);
        add_cell(cell, 1 + static_cast<int>(rng() % 4));
      }
      // Revisits, half of them among the cells of the last two scans, which
      // the map is likely to still hold.
      for (int i = 0; i < drive.revisits && !visited.empty(); ++i) {
        const std::size_t recent =
            std::min<std::size_t>(visited.size(), 2 * static_cast<std::size_t>(fresh));
        const std::size_t pick =
            i % 2 == 0 ? visited.size() - 1 - rng() % recent : rng() % visited.size();
        add_cell(visited[pick], 1 + static_cast<int>(rng() % 3));
      }
      // An exact duplicate point and one on a cell boundary now and then.
      scan.push_back(scan.front());
      scan.push_back({0.5f * static_cast<float>(s % 7), 0.25f, 0.25f});
      std::shuffle(scan.begin(), scan.end(), rng);

      // One pose for the whole drive, so that revisits land in the same voxels.
      orvik::Pose pose;
      pose.rotation =
          Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 0.1, 1.0).normalized()));
      pose.translation = Eigen::Vector3d(0.1, -0.2, 0.05);
      map.insert_scan(std::span<const Point>(scan), pose, stamp);
      model.insert_scan(scan, pose, stamp);
      expect_same_map(map, model, s);
      if (::testing::Test::HasFatalFailure()) return;
      if (drive.backwards && s % 5 == 3) {
        stamp -= 2;
      } else {
        stamp += drive.step + rng() % (drive.jitter + 1);
      }
    }
    EXPECT_EQ(log.records().size(), model.drops_);
  }
}

}  // namespace
