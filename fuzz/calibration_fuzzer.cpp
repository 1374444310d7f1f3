// The calibration file: the input is the file's text. It is parsed directly
// and also written to a file that ImuCalibrator::load reads; both must agree,
// and a correction that loads must be finite.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calibration_file.hpp"
#include "fuzz_support.hpp"
#include "gyrotrim/imu_calibrator.hpp"

namespace {

using tavrine_fuzz::fail;

// Holds the one path shared by initialisation, every run and the exit handler; it is empty until
// LLVMFuzzerInitialize sets it.
std::string& file_path() {
  static std::string path;
  return path;
}

void write_file(const std::string& path, std::string_view text) {
  // Mode "wb" truncates, so a short input leaves no tail of a longer earlier one.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("cannot write the calibration file");
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also reports buffered bytes that could not be flushed.
  if (std::fclose(file) != 0 || !written) fail("cannot write the calibration file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkstemp overwrites the six X characters in place, so this must be a mutable string; afterwards
  // it holds the real name.
  std::string pattern = tavrine_fuzz::temp_prefix("calibration_fuzzXXXXXX");
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) fail("cannot create a temporary file");
  ::close(fd);
  file_path() = pattern;
  // Registered after the first file_path() call, so at exit the handler runs before that static
  // string is destroyed.
  std::atexit([] { std::remove(file_path().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = gyrotrim::parse_calibration(text);
  if (!parsed.ok() && parsed.error().message().empty()) fail("error without a message");
  if (parsed.ok()) {
    if (!parsed->matrix.allFinite() || !parsed->bias.allFinite()) fail("correction not finite");
  }

  write_file(file_path(), text);
  auto loaded = gyrotrim::ImuCalibrator::load(file_path(), 0, false);
  // Past this check both results succeeded or both failed, which makes the parsed.error() and
  // parsed-> accesses below valid.
  if (loaded.ok() != parsed.ok()) fail("load and parse disagree");
  if (!loaded.ok()) {
    if (loaded.error().message() != parsed.error().message()) fail("load and parse errors differ");
    return 0;
  }
  // Exact comparison works because the values were checked finite above; a NaN would differ even
  // from itself.
  if (loaded->matrix() != parsed->matrix || loaded->bias() != parsed->bias) {
    fail("load and parse read different values");
  }
  if (loaded->calibrating()) fail("calibrating without a gyroscope calibration");
  return 0;
}
