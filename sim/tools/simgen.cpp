// tavrine_simgen: writes one generated scenario (IMU, point clouds, optional
// wheel odometry, ground truth and a matching configuration) into a
// directory for the Python tests, benchmarks and the demo.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrine_sim/catalogue.hpp"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr after a mistake. Scenario
// names are read from the catalogue, so the list follows it.
void usage(std::FILE* to) {
  std::string names;
  for (const std::string& n : tavrine_sim::scenario_names()) names += " " + n;
  fmt::print(to,
             "usage: tavrine_simgen --scenario NAME --out DIR [options]\n"
             "\n"
             "  --scenario NAME         one of:{}\n"
             "  --out DIR               directory to write (created if missing)\n"
             "  --size small|sensor     16 x 512 LiDAR with IMU at 200 Hz (default), or\n"
             "                          64 x 1024 with IMU at 400 Hz; both at 10 Hz\n"
             "  --imu-rate HZ           IMU samples per second instead of the size's\n"
             "  --duration SECONDS      sensor data to generate (default: the scenario's)\n"
             "  --seed N                varies the scene and the noise (default 1)\n"
             "  --lidar-mount identity|rotated   LiDAR rotated against the IMU\n"
             "  --base-link identity|rotated     base_link rotated against the LiDAR\n"
             "  --wheel-odometry        also write wheel odometry (always on for wheel_drive)\n"
             "  --kinematic-model Full3D|Differential|Holonomic2D|Ackermann\n"
             "                          the model written into config.sel\n"
             "  --help                  this text\n",
             names);
}

// Leaves out untouched when the value is neither word.
bool parse_rotated(std::string_view value, bool& out) {
  if (value == "identity" || value == "rotated") {
    out = value == "rotated";
    return true;
  }
  return false;
}

}  // namespace

// Parses the arguments, has make_setup check the combined options, then generates and writes. Exit
// status is 0 on success or help, 2 for a bad command line or refused options, and 1 when writing
// fails. A repeated option overrides the earlier one.
int main(int argc, char** argv) {
  tavrine_sim::GeneratorOptions options;
  std::string out;
  bool has_scenario = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // Options without a value must be handled above the check for a following argument, or they
    // would swallow the next option.
    if (arg == "--wheel-odometry") {
      options.wheel_odometry = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "tavrine_simgen: {} needs a value\n", arg);
      return 2;
    }
    // The next argument is taken whatever it looks like, so "--out --help" names a directory
    // "--help".
    const std::string value = argv[++i];
    bool ok = true;
    if (arg == "--scenario") {
      options.scenario = value;
      has_scenario = true;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--size") {
      // Stored unchecked, like the scenario and kinematic model; make_setup refuses unknown names.
      options.size = value;
    } else if (arg == "--duration") {
      char* end = nullptr;
      options.duration = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it cannot use, so both ends are checked: an empty
      // value leaves end at the start, and "12s" leaves it on the "s". The comparison also rejects
      // NaN. Upper limits are left to make_setup.
      ok = end != value.c_str() && *end == '\0' && options.duration > 0.0;
    } else if (arg == "--imu-rate") {
      char* end = nullptr;
      options.imu_rate = std::strtod(value.c_str(), &end);
      ok = end != value.c_str() && *end == '\0' && options.imu_rate > 0.0;
    } else if (arg == "--seed") {
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.seed);
      // from_chars reports an out-of-range number through error, but "7x" succeeds and stops at
      // the "x", so the end must be compared too.
      ok = error == std::errc() && end == value.data() + value.size();
    } else if (arg == "--lidar-mount") {
      ok = parse_rotated(value, options.rotated_lidar);
    } else if (arg == "--base-link") {
      ok = parse_rotated(value, options.rotated_base_link);
    } else if (arg == "--kinematic-model") {
      options.kinematic_model = value;
    } else {
      fmt::print(stderr, "tavrine_simgen: unknown option {}\n", arg);
      usage(stderr);
      return 2;
    }
    if (!ok) {
      fmt::print(stderr, "tavrine_simgen: bad value for {}: '{}'\n", arg, value);
      return 2;
    }
  }
  // Checked after the loop because options may come in any order. The flag records that a scenario
  // was actually given, whatever options.scenario held at first.
  if (!has_scenario || out.empty()) {
    usage(stderr);
    return 2;
  }
  const platform::Result<tavrine_sim::Setup> setup = tavrine_sim::make_setup(options);
  // This has to precede generate, which reads the configuration held in the result.
  if (!setup.ok()) {
    fmt::print(stderr, "tavrine_simgen: {}\n", setup.error().message());
    return 2;
  }
  const tavrine_sim::Scenario scenario = tavrine_sim::generate(setup->config);
  const platform::Status written = tavrine_sim::write_scenario(out, options, *setup, scenario);
  if (!written.ok()) {
    fmt::print(stderr, "tavrine_simgen: {}\n", written.error().message());
    // A different status from the usage errors lets a calling script tell a failed write from a
    // wrong argument.
    return 1;
  }
  fmt::print("{}: {} scans, {:.1f} s, written to {}\n", options.scenario, scenario.scans.size(),
             setup->config.duration, out);
  return 0;
}
