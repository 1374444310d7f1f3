// The scenario directory read by tools/tavrine_tools/scenario.py.

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <span>
#include <variant>

#include "tavrine_sim/catalogue.hpp"

namespace tavrine_sim {
namespace {

namespace fs = std::filesystem;

// An .npy file (format 1.0, little-endian, C order) of `values` with
// `shape`; `descr` is '<f8' or '<i8'.
template <class T>
platform::Status write_npy(const fs::path& path, const char* descr,
                           const std::vector<std::size_t>& shape, std::span<const T> values) {
  // The shape goes into the header as given, so the caller must pass one whose product is the
  // number of values.
  std::string dims;
  for (std::size_t d : shape) dims += fmt::format("{}, ", d);
  // Only a shape of several axes loses its trailing separator: {5, 7} becomes (5, 7), while {5}
  // stays (5, ), because Python reads (5) as a plain number and not as a tuple.
  if (shape.size() > 1) dims.resize(dims.size() - 2);
  std::string header =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, dims);
  // Magic, version, header length, then the header padded with spaces and
  // ended by a newline so that the data starts on a 64-byte boundary.
  const std::size_t unpadded = 10 + header.size() + 1;
  // The 10 counts the magic, version and length bytes, the 1 the closing newline. A 70-character
  // header gives 81 unpadded bytes, so 47 spaces bring the data to offset 128. The outer modulo
  // adds nothing when the size is already a multiple of 64.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  // The length is taken after padding, so it covers the spaces and the newline but not the 10
  // bytes before the header. It has to fit 16 bits, low byte first: 118 is written as 0x76, 0x00.
  const auto length = static_cast<std::uint16_t>(header.size());
  const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.write(magic, 8);
  const char len[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(len, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  // The values go out as they lie in memory, so `descr` must name the type T and the host's byte
  // order must be the little-endian one it declares.
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size_bytes()));
  if (!out) return platform::Error(fmt::format("could not write {}", path.string()));
  return {};
}

platform::Status write_text(const fs::path& path, const std::string& text) {
  // Binary mode keeps the newlines as they are on every platform.
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) return platform::Error(fmt::format("could not write {}", path.string()));
  return {};
}

// Appends the 4×4 homogeneous matrix row by row, 16 numbers in all. Going through the indices
// matters: Eigen stores matrices by column, so copying its memory would write the rotation
// transposed.
void append_pose(std::vector<double>& out, const Pose& p) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.push_back(p.rotation(r, c));
    out.push_back(p.translation[r]);
  }
  out.insert(out.end(), {0.0, 0.0, 0.0, 1.0});
}

// Reuses the row order of append_pose and cuts the 16 numbers into four rows. The default float
// format is the shortest that reads back to the same double, so no precision is lost.
std::string matrix_json(const Pose& p) {
  std::vector<double> m;
  append_pose(m, p);
  return fmt::format("[[{}], [{}], [{}], [{}]]", fmt::join(m.begin(), m.begin() + 4, ", "),
                     fmt::join(m.begin() + 4, m.begin() + 8, ", "),
                     fmt::join(m.begin() + 8, m.begin() + 12, ", "),
                     fmt::join(m.begin() + 12, m.end(), ", "));
}

// The two counts are the row numbers of the IMU and odometry arrays and are passed in, so they
// must come from the same data that is written to the .npy files.
std::string meta_json(const GeneratorOptions& o, const Setup& s, const Scenario& scenario,
                      std::size_t imu_count, std::size_t odom_count) {
  const ScenarioConfig& c = s.config;
  const Pose lidar_in_base = c.base_in_imu.inverse() * c.lidar_in_imu;
  std::string fields;
  // The point layout is taken from scenario_fields, so that a reader can decode points.bin from
  // the metadata alone.
  for (const brisel::PointField& f : scenario_fields()) {
    if (!fields.empty()) fields += ", ";
    fields += fmt::format(R"({{"name": "{}", "offset": {}, "datatype": {}, "count": {}}})", f.name,
                          f.offset, f.datatype, f.count);
  }
  // Doubled braces stand for literal ones, and the single pairs are filled strictly by position: a
  // new key needs its argument at the same place in the list below.
  return fmt::format(
      R"({{
  "format": 1,
  "scenario": "{}",
  "size": "{}",
  "seed": {},
  "start": {:.9f},
  "duration": {:.9f},
  "lidar": {{"vendor": "Ouster", "frame_id": "lidar", "rings": {}, "columns": {}, "period": {}, "range_noise": {}, "dropout": {}}},
  "imu": {{"rate": {}, "accelerometer_noise": {}, "gyroscope_noise": {}}},
  "odometry": {{"enabled": {}, "rate": {}, "noise": {}}},
  "kinematic_model": "{}",
  "lidar_mount": "{}",
  "base_link": "{}",
  "lidar_in_imu": {},
  "lidar_in_base_link": {},
  "point_step": {},
  "fields": [{}],
  "counts": {{"imu": {}, "odom": {}, "clouds": {}}}
}}
)",
      o.scenario, o.size, o.seed, c.start, c.duration, c.lidar.rings, c.lidar.columns,
      c.lidar.period, c.lidar.range_noise, c.lidar.dropout, c.imu.rate, c.imu.accelerometer_noise,
      c.imu.gyroscope_noise, c.odometry.enabled ? "true" : "false", c.odometry.rate,
      c.odometry.noise, s.kinematic_model, o.rotated_lidar ? "rotated" : "identity",
      o.rotated_base_link ? "rotated" : "identity", matrix_json(c.lidar_in_imu),
      matrix_json(lidar_in_base), kScanPointStep, fields, imu_count, odom_count,
      scenario.scans.size());
}

}  // namespace

// Sorts the events into one flat table per sensor while streaming the point bytes to disk, then
// writes the tables, the ground truth and the two text files. The first failure ends the writing
// and is returned; files written before it stay in the directory.
platform::Status write_scenario(const fs::path& dir, const GeneratorOptions& options,
                                const Setup& setup, const Scenario& scenario) {
  // With an error code the call reports failure without throwing, and a directory that already
  // exists is no error.
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    return platform::Error(fmt::format("could not create {}: {}", dir.string(), error.message()));
  }
  std::vector<double> imu, odom;
  // Kept apart from the doubles because byte offsets and nanoseconds are exact integers.
  std::vector<std::int64_t> clouds;
  std::ofstream points(dir / "points.bin", std::ios::binary);
  std::int64_t offset = 0;
  for (const Event& event : scenario.events) {
    if (const auto* m = std::get_if<brisel::ImuMessage>(&event.message)) {
      // One row of seven: time, acceleration, angular rate. The division by 7 further down relies
      // on this width, as the one by 4 does for odometry.
      imu.insert(imu.end(),
                 {m->stamp.seconds(), m->linear_acceleration[0], m->linear_acceleration[1],
                  m->linear_acceleration[2], m->angular_velocity[0], m->angular_velocity[1],
                  m->angular_velocity[2]});
    } else if (const auto* w = std::get_if<brisel::OdomMessage>(&event.message)) {
      odom.insert(odom.end(),
                  {w->stamp.seconds(), w->twist_linear[0], w->twist_linear[1], w->twist_linear[2]});
    } else {
      const auto& cloud = std::get<brisel::PointCloud2Message>(event.message);
      const auto size = static_cast<std::int64_t>(cloud.data.size());
      // Each row locates its cloud in points.bin, where the clouds follow one another without
      // separators. Clouds of 2000 and 3000 bytes get the offsets 0 and 2000.
      clouds.insert(clouds.end(), {cloud.stamp.sec, cloud.stamp.nanosec, offset, size, cloud.width,
                                   cloud.height});
      points.write(reinterpret_cast<const char*>(cloud.data.data()), size);
      offset += size;
    }
  }
  // Closing flushes what is still buffered, so the test below also catches a failure of the last
  // write, as well as a file that never opened.
  points.close();
  if (!points) return platform::Error(fmt::format("could not write {}", dir.string()));

  // Ground truth in the engine's world frame: the base_link frame at the
  // first scan, while the rig still stands.
  const Pose world = scenario.scans.empty() ? Pose{} : scenario.scans.front().base.inverse();
  std::vector<double> truth, times;
  for (const ScanTruth& s : scenario.scans) {
    // LiDAR first, then base_link: this order is the second axis of the {n, 2, 4, 4} array, 32
    // numbers per scan.
    append_pose(truth, world * s.lidar);
    append_pose(truth, world * s.base);
    times.push_back(s.end);
  }
  const std::size_t n_imu = imu.size() / 7, n_odom = odom.size() / 4, n = scenario.scans.size();
  platform::Status status = write_npy<double>(dir / "imu.npy", "<f8", {n_imu, 7}, imu);
  // Without odometry no odom.npy is written; the "enabled" entry in meta.json tells the two cases
  // apart.
  if (status.ok() && setup.config.odometry.enabled) {
    status = write_npy<double>(dir / "odom.npy", "<f8", {n_odom, 4}, odom);
  }
  if (status.ok()) status = write_npy<std::int64_t>(dir / "clouds.npy", "<i8", {n, 6}, clouds);
  if (status.ok()) status = write_npy<double>(dir / "truth.npy", "<f8", {n, 2, 4, 4}, truth);
  if (status.ok()) status = write_npy<double>(dir / "truth_times.npy", "<f8", {n}, times);
  if (status.ok()) status = write_text(dir / "config.sel", setup.config_text);
  if (status.ok()) {
    status = write_text(dir / "meta.json", meta_json(options, setup, scenario, n_imu, n_odom));
  }
  return status;
}

}  // namespace tavrine_sim
