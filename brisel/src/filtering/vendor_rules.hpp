#pragma once

// Each LiDAR vendor's reading of its point types: what the per-point time
// field means and how raw intensity is normalised to 0..1.

#include <string_view>

#include "tavrine_core/point_types.hpp"

namespace brisel {

/// Where a vendor's per-point time is measured from.
enum class TimeOrigin {
  None,         ///< no per-point time: every point has time 0
  ScanOffset,   ///< already an offset within the scan
  HeaderClamp,  ///< absolute; the header stamp is subtracted and negatives become 0
  Absolute,     ///< absolute; kept relative to the header stamp, which travels beside it
};

/// The rules of the vendor whose point types are `Types`: the per-point time
/// in seconds on the vendor's own axis (before any header stamp is
/// subtracted), the raw intensity of the type with intensity, the divisor
/// that normalises it, and the normalised intensity of points read without
/// one.
template <class Types>
struct VendorRule;

namespace detail {
// Most vendors: raw ÷ 255, and 1.0 when the cloud has no intensity.
struct EightBitIntensity {
  static constexpr std::string_view kIntensityField = "intensity";
  static constexpr float kIntensityScale = 255.0f;
  static constexpr float kMissingIntensity = 1.0f;
  template <class P>
  static float raw_intensity(const P& p) noexcept {
    return static_cast<float>(p.intensity);
  }
};
}  // namespace detail

template <>
struct VendorRule<tavrine_core::VelodynePointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::ScanOffset;
  template <class P>
  static double time(const P& p) noexcept {
    return p.time;  // seconds
  }
};

template <>
struct VendorRule<tavrine_core::LivoxPointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::ScanOffset;
  template <class P>
  static double time(const P& p) noexcept {
    return p.t * 1e-9;  // nanoseconds
  }
};

template <>
struct VendorRule<tavrine_core::LivoxMid360PointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::HeaderClamp;
  template <class P>
  static double time(const P& p) noexcept {
    return p.timestamp * 1e-9;  // absolute nanoseconds
  }
};

// The same time field and unit as Livox.
template <>
struct VendorRule<tavrine_core::OusterPointTypes> : VendorRule<tavrine_core::LivoxPointTypes> {};

template <>
struct VendorRule<tavrine_core::RobosensePointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::Absolute;
  static constexpr float kMissingIntensity = 0.0f;  // unlike every other vendor
  template <class P>
  static double time(const P& p) noexcept {
    return p.timestamp;  // absolute seconds
  }
};

template <>
struct VendorRule<tavrine_core::HesaiPointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::HeaderClamp;
  template <class P>
  static double time(const P& p) noexcept {
    return p.timestamp;  // absolute seconds
  }
};

template <>
struct VendorRule<tavrine_core::BlickfeldPointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::ScanOffset;
  template <class P>
  static double time(const P& p) noexcept {
    return p.point_time_offset * 1e-9;  // nanoseconds
  }
};

template <>
struct VendorRule<tavrine_core::SickMultiScanPointTypes> {
  static constexpr TimeOrigin kOrigin = TimeOrigin::ScanOffset;
  static constexpr std::string_view kIntensityField = "i";
  static constexpr float kIntensityScale = 65535.0f;  // 16-bit intensity
  static constexpr float kMissingIntensity = 1.0f;
  template <class P>
  static double time(const P& p) noexcept {
    return p.ts;  // seconds
  }
  template <class P>
  static float raw_intensity(const P& p) noexcept {
    return p.i;
  }
};

template <>
struct VendorRule<tavrine_core::NoTimestampPointTypes> : detail::EightBitIntensity {
  static constexpr TimeOrigin kOrigin = TimeOrigin::None;
  template <class P>
  static double time(const P&) noexcept {
    return 0.0;
  }
};

}  // namespace brisel
