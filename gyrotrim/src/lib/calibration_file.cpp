#include "calibration_file.hpp"

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "selvarin/text.hpp"

namespace gyrotrim {
namespace {

constexpr std::string_view kMatrixPrefix = "SM = [";
constexpr std::string_view kBiasPrefix = "bias = [";
constexpr std::string_view kSeparator = ", ";
const char* const kNotFormatted = "Calibration file not formatted correctly";

platform::Error os_error(int code) {
  return platform::Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

// One piece read as a whole decimal floating-point number (an optional sign,
// digits with an optional point, an optional exponent). Numbers beyond the
// double range and the words for infinity and NaN are refused.
platform::Result<double> parse_number(std::string_view piece) {
  if (piece.empty()) return platform::Error("cannot parse float from empty string");
  const platform::Error invalid("invalid float literal");
  std::string_view body = piece;
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-') return invalid;
  }
  for (char c : body) {
    // Only the characters of a decimal literal: this keeps out "inf", "nan"
    // and hexadecimal forms before the conversion sees them.
    const bool allowed =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    if (!allowed) return invalid;
  }
  double value = 0.0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return invalid;
  if (ec == std::errc::result_out_of_range) {
    // Either beyond the double range (refused) or below its smallest
    // subnormal, which reads as the nearest representable value.
    const std::string text(body);
    errno = 0;
    value = std::strtod(text.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return invalid;
  }
  if (!std::isfinite(value)) return invalid;
  return value;
}

// Reads the first `count` pieces of `rest` (cut at ", ") in order.
platform::Status read_numbers(std::string_view rest, std::size_t count, double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t cut = rest.find(kSeparator);
    const std::string_view piece = rest.substr(0, cut);
    platform::Result<double> number = parse_number(piece);
    if (!number) return std::move(number).error();
    out[k] = *number;
    if (cut == std::string_view::npos) {
      if (k + 1 < count) return platform::Error(kNotFormatted);
      return {};
    }
    rest.remove_prefix(cut + kSeparator.size());
  }
  return {};
}

}  // namespace

platform::Result<std::string> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return platform::Error("file name contained an unexpected NUL byte");
  }
  const std::string name(path);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return os_error(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) return os_error(errno != 0 ? errno : EIO);
      break;
    }
  }
  return text;
}

platform::Result<AccelerometerCorrection> parse_calibration(std::string_view text) {
  if (!selvarin::is_valid_utf8(text)) {
    return platform::Error("stream did not contain valid UTF-8");
  }
  AccelerometerCorrection correction;
  bool have_matrix = false;
  bool have_bias = false;
  for (const std::string_view line : selvarin::split_lines(text)) {
    if (line.starts_with(kMatrixPrefix)) {
      double m[9];
      platform::Status read = read_numbers(line.substr(kMatrixPrefix.size()), 9, m);
      if (!read) return std::move(read).error();
      // Column by column: column 1 is (m1, m2, m3).
      for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) correction.matrix(row, col) = m[3 * col + row];
      }
      have_matrix = true;
    } else if (line.starts_with(kBiasPrefix)) {
      double b[3];
      platform::Status read = read_numbers(line.substr(kBiasPrefix.size()), 3, b);
      if (!read) return std::move(read).error();
      correction.bias = Eigen::Vector3d(b[0], b[1], b[2]);
      have_bias = true;
    }
  }
  if (!have_matrix || !have_bias) return platform::Error(kNotFormatted);
  return correction;
}

}  // namespace gyrotrim
