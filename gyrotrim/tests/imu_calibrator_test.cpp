/*
 * Tests the calibrator through its public calls, with real files in the test temp directory. Each
 * test writes a small calibration text, loads it, and checks either the exact error message or
 * what process returns for hand-made records. Standard output is captured around the process calls
 * where the moment of the two user messages matters. Most expected values are exact in binary, so
 * they are compared with plain equality.
 */
#include "gyrotrim/imu_calibrator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <unistd.h>

#include "selvarin/text.hpp"

namespace gyrotrim {
namespace {

// The ", " before each closing bracket matters: numbers are split at ", ", so it keeps the bracket
// out of the last number. Without it the last piece would be "1]", which the table below expects
// to fail.
const std::string kIdentity =
    "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\n"
    "bias = [0, 0, 0, ]\n";

// The process id in the name keeps test processes running at the same time from sharing a file.
// Within one process, the same name overwrites the earlier file.
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path =
      ::testing::TempDir() + "gyrotrim_" + std::to_string(::getpid()) + "_" + name;
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned. Binary mode keeps the "\r\n" and "\xff" cases byte for byte.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct FileCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: loads
};

// Catches a parser that accepts malformed lines, reads a wrong piece count,
// mistakes the line prefixes, or reports the wrong message.
TEST(CalibrationFile, TableOfFiles) {
  // The two eight-number cases differ only in the bracket: without it the count is short, while
  // with it the eighth piece is "0]" and fails as a number before the count matters.
  const FileCase cases[] = {
      {"identity", kIdentity, nullptr},
      {"windows line endings", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\r\nbias = [0, 0, 0, ]\r\n",
       nullptr},
      {"other lines ignored", "# comment\n" + kIdentity + "offset = [1, 2]\n", nullptr},
      {"no trailing newline", "bias = [0, 0, 0, ]\nSM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]", nullptr},
      {"nine numbers to the end of the line", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1\nbias = [0, 0, 0\n",
       nullptr},
      {"exponents and signs",
       "SM = [1e0, -0, +0, 0., 1.0, .0, 0E3, -0.0, 10e-1, ]\n"
       "bias = [0, 0, 0, ]\n",
       nullptr},
      {"bracket after the last number", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1]\nbias = [0, 0, 0]\n",
       "invalid float literal"},
      {"comma without blank", "SM = [1,0,0,0,1,0,0,0,1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"eight numbers", "SM = [1, 0, 0, 0, 1, 0, 0, 0\nbias = [0, 0, 0, ]\n",
       "Calibration file not formatted correctly"},
      {"eight numbers and bracket", "SM = [1, 0, 0, 0, 1, 0, 0, 0]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"two bias numbers", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0\n",
       "Calibration file not formatted correctly"},
      {"missing bias line", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\n",
       "Calibration file not formatted correctly"},
      {"indented matrix line", "  SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "Calibration file not formatted correctly"},
      {"empty file", "", "Calibration file not formatted correctly"},
      {"empty piece", "SM = [1, , 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "cannot parse float from empty string"},
      {"blank before a number", "SM = [ 1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"infinity", "SM = [inf, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"NaN", "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [NaN, 0, 0, ]\n",
       "invalid float literal"},
      {"beyond the double range", "SM = [1e400, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"hexadecimal", "SM = [0x1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"two signs", "SM = [+-1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0, 0, 0, ]\n",
       "invalid float literal"},
      {"bad literal in a later line stops loading", kIdentity + "bias = [0, x, 0, ]\n",
       "invalid float literal"},
      {"not UTF-8", kIdentity + "\xff\n", "stream did not contain valid UTF-8"},
  };
  // A failed ASSERT leaves the whole test, so later cases do not run; the trace names the case
  // that stopped it.
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file, so a case must be loaded before the next one is written.
    const auto loaded = ImuCalibrator::load(write_temp("table.txt", c.text), 10, true);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      // Equality treats -0.0 as 0, so the case with signed zeros still matches the identity.
      EXPECT_EQ(loaded->matrix(), Eigen::Matrix3d::Identity());
      EXPECT_EQ(loaded->bias(), Eigen::Vector3d::Zero());
      EXPECT_TRUE(loaded->calibrating());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

// Catches a row-major fill, a sign error on the bias, or a later line that
// does not replace an earlier one.
TEST(CalibrationFile, MatrixFillsColumnByColumnAndLaterLinesWin) {
  // The nines and fives must vanish completely; the second pair of lines has distinct entries, so
  // any swapped position shows up in the results.
  const std::string text =
      "SM = [9, 9, 9, 9, 9, 9, 9, 9, 9, ]\n"
      "bias = [5, 5, 5, ]\n"
      "SM = [1, 2, 3, 4, 5, 6, 7, 8, 9, ]\n"
      "bias = [0.5, -1, 2, ]\n";
  // With the gyroscope flag off, the first record already comes back corrected.
  auto loaded = ImuCalibrator::load(write_temp("fill.txt", text), 0, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ImuCalibrator calibrator = std::move(loaded).value();
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  // A unit vector picks out one matrix column. Here it is (1, 2, 3), giving (0.5, 3, 1) after the
  // bias; a row-major fill would pick (1, 4, 7) instead.
  const auto x = calibrator.process(ImuRecord::from_vectors(Eigen::Vector3d(1, 0, 0), zero));
  const auto y = calibrator.process(ImuRecord::from_vectors(Eigen::Vector3d(0, 1, 0), zero));
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->linear_acceleration, Eigen::Vector3d(1 - 0.5, 2 + 1, 3 - 2));
  EXPECT_EQ(y->linear_acceleration, Eigen::Vector3d(4 - 0.5, 5 + 1, 6 - 2));
}

// Catches a missing file or a path with a NUL byte that loads something
// (a truncated path would open the file named by its first part).
TEST(CalibrationFile, UnreadablePaths) {
  // This file must exist and be valid, otherwise a path cut at the NUL would fail as well and the
  // test would prove nothing.
  const std::string good = write_temp("good.txt", kIdentity);
  // The count constructor is needed to get the NUL into the string; the string_view parameter
  // carries the length, so the byte reaches load.
  const std::string with_nul = good + std::string(1, '\0') + "ignored";
  const auto nul = ImuCalibrator::load(with_nul, 1, false);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");

  const auto missing = ImuCalibrator::load(::testing::TempDir() + "gyrotrim_absent.txt", 1, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // Linux lets a directory be opened for reading and reports the error only on the read, so
  // checking the open alone would not be enough.
  const auto directory = ImuCalibrator::load(::testing::TempDir(), 1, false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
}

// Catches a calibration that consumes one sample too many or too few, prints
// at the wrong moment, averages wrongly or keeps the gyro bias out of the
// corrected rate.
TEST(ImuCalibrator, GyroscopeMeanOverTheFirstSamples) {
  auto loaded = ImuCalibrator::load(write_temp("gyro.txt", kIdentity), 100, true);
  ASSERT_TRUE(loaded.ok());
  ImuCalibrator calibrator = std::move(loaded).value();
  const Eigen::Vector3d acc(0, 0, 9.81);
  ::testing::internal::CaptureStdout();
  // Indices 0 to 98 give fifty rates of 0.01 and forty-nine of 0.03; the hundredth record below
  // adds the last 0.03, so the sum is 0.5 + 1.5 = 2.
  for (int i = 0; i < 99; ++i) {
    // Rates 0.01 and 0.03 alternate on x: the mean of 100 samples is 0.02.
    const double wx = i % 2 == 0 ? 0.01 : 0.03;
    ASSERT_FALSE(calibrator.process(ImuRecord::from_vectors(acc, Eigen::Vector3d(wx, -0.5, 2))));
  }
  // The prompt appears once for 99 records, and the completion message is not there yet.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Calibrating gyros - Do not move the IMU\n");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(calibrator.process(ImuRecord::from_vectors(acc, Eigen::Vector3d(0.03, -0.5, 2))));
  const std::string done = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(calibrator.calibrating());
  const Eigen::Vector3d mean = calibrator.gyro_mean();
  // Only x needs a tolerance, because 0.01 and 0.03 are rounded in binary. The constant -0.5 and 2
  // stay exact at every step of the running mean.
  EXPECT_NEAR(mean.x(), 0.02, 1e-15);
  EXPECT_EQ(mean.y(), -0.5);
  EXPECT_EQ(mean.z(), 2.0);
  // The x text is built from the actual mean, since its last digits may differ from 0.02.
  EXPECT_EQ(done, "Gyro calibration complete! (bias = [" + selvarin::number_text(mean.x()) +
                      ", -0.5, 2])\n");

  ::testing::internal::CaptureStdout();
  const auto first = calibrator.process(ImuRecord::from_vectors(acc, Eigen::Vector3d(1, 1, 1)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(first);
  // Subtracting the negative y bias raises the rate: 1 + 0.5 = 1.5, and z gives 1 - 2 = -1.
  EXPECT_EQ(first->angular_velocity, Eigen::Vector3d(1 - mean.x(), 1.5, -1.0));
  EXPECT_EQ(first->linear_acceleration, acc);
}

// Catches samples 0 consuming nothing (the calibration must take one), or a
// calibrator without the gyroscope flag that consumes or prints anything.
TEST(ImuCalibrator, ZeroSamplesConsumeOneAndNoGyroscopeConsumesNone) {
  const std::string path = write_temp("zero.txt", kIdentity);
  for (std::uint64_t samples : {0u, 1u}) {
    // The Result is a temporary, so the calibrator is held by value to outlive this statement.
    auto calibrator = std::move(ImuCalibrator::load(path, samples, true)).value();
    ::testing::internal::CaptureStdout();
    const Eigen::Vector3d w(0.25, 0, -1);
    // One record triggers both messages and is still consumed, for 0 samples as for 1.
    EXPECT_FALSE(calibrator.process(ImuRecord::from_vectors(Eigen::Vector3d::Zero(), w)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Calibrating gyros - Do not move the IMU\n"
              "Gyro calibration complete! (bias = [0.25, 0, -1])\n");
    const auto next = calibrator.process(ImuRecord::from_vectors(Eigen::Vector3d::Zero(), w));
    ASSERT_TRUE(next);
    // The mean of a single record is that record, (w + 0) / 1, so the same rate comes back as
    // exactly zero.
    EXPECT_EQ(next->angular_velocity, Eigen::Vector3d::Zero());
  }
  // The sample count of 5 must have no effect while the flag is off.
  auto plain = std::move(ImuCalibrator::load(path, 5, false)).value();
  ::testing::internal::CaptureStdout();
  const auto out =
      plain.process(ImuRecord::from_vectors(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(4, 5, 6)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(out);
  // An unchanged rate shows that the gyroscope bias is zero when no averaging has run.
  EXPECT_EQ(out->angular_velocity, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(out->linear_acceleration, Eigen::Vector3d(1, 2, 3));
}

}  // namespace
}  // namespace gyrotrim
