#pragma once

// The vendor point types: for each LiDAR vendor one type with and one without
// an intensity field, each listing its members in layout order (see
// point_layout.hpp for what is derived from that list).

#include <cstdint>
#include <tuple>

#include "tavrine_core/point_layout.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_core {

// ---------------------------------------------------------------------------
// The eighteen point types. Time fields: see the filtering thread for each
// vendor's unit and meaning.

/// Velodyne without intensity; `time` in seconds.
struct VelodynePoint {
  float x, y, z, time;
  static constexpr auto members() {
    using P = VelodynePoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("time", &P::time)};
  }
};

/// Velodyne with intensity.
struct VelodynePointI {
  float x, y, z, intensity, time;
  static constexpr auto members() {
    using P = VelodynePointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity), point_member("time", &P::time)};
  }
};

/// Livox without intensity; `t` in nanoseconds.
struct LivoxPoint {
  float x, y, z;
  std::uint32_t t;
  static constexpr auto members() {
    using P = LivoxPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t)};
  }
};

/// Livox with intensity, which comes last.
struct LivoxPointI {
  float x, y, z;
  std::uint32_t t, intensity;
  static constexpr auto members() {
    using P = LivoxPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t), point_member("intensity", &P::intensity)};
  }
};

/// Livox Mid-360 without intensity; `timestamp` in nanoseconds.
struct LivoxMid360Point {
  float x, y, z;
  double timestamp;
  static constexpr auto members() {
    using P = LivoxMid360Point;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Livox Mid-360 with intensity.
struct LivoxMid360PointI {
  float x, y, z, intensity;
  double timestamp;
  static constexpr auto members() {
    using P = LivoxMid360PointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Ouster without intensity; `t` in nanoseconds.
struct OusterPoint {
  float x, y, z;
  std::uint32_t t;
  static constexpr auto members() {
    using P = OusterPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t)};
  }
};

/// Ouster with intensity.
struct OusterPointI {
  float x, y, z, intensity;
  std::uint32_t t;
  static constexpr auto members() {
    using P = OusterPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity), point_member("t", &P::t)};
  }
};

/// Robosense without intensity; `timestamp` in absolute seconds.
struct RobosensePoint {
  float x, y, z;
  double timestamp;
  static constexpr auto members() {
    using P = RobosensePoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Robosense with an 8-bit intensity.
struct RobosensePointI {
  float x, y, z;
  std::uint8_t intensity;
  double timestamp;
  static constexpr auto members() {
    using P = RobosensePointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Hesai without intensity; `timestamp` in absolute seconds.
struct HesaiPoint {
  float x, y, z;
  double timestamp;
  static constexpr auto members() {
    using P = HesaiPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Hesai with intensity.
struct HesaiPointI {
  float x, y, z, intensity;
  double timestamp;
  static constexpr auto members() {
    using P = HesaiPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
};

/// Blickfeld without intensity; `point_time_offset` in nanoseconds.
struct BlickfeldPoint {
  float x, y, z;
  std::uint32_t point_time_offset;
  static constexpr auto members() {
    using P = BlickfeldPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("point_time_offset", &P::point_time_offset)};
  }
};

/// Blickfeld with a 32-bit integer intensity.
struct BlickfeldPointI {
  float x, y, z;
  std::uint32_t intensity, point_time_offset;
  static constexpr auto members() {
    using P = BlickfeldPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("point_time_offset", &P::point_time_offset)};
  }
};

/// SICK multiScan without intensity; `ts` in seconds.
struct SickMultiScanPoint {
  float x, y, z, ts;
  static constexpr auto members() {
    using P = SickMultiScanPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("ts", &P::ts)};
  }
};

/// SICK multiScan with intensity, whose field is named "i" (0 to 65535).
struct SickMultiScanPointI {
  float x, y, z, i, ts;
  static constexpr auto members() {
    using P = SickMultiScanPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("i", &P::i), point_member("ts", &P::ts)};
  }
};

/// A cloud without per-point time and without intensity.
struct NoTimestampPoint {
  float x, y, z;
  static constexpr auto members() {
    using P = NoTimestampPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z)};
  }
};

/// A cloud without per-point time, with intensity.
struct NoTimestampPointI {
  float x, y, z, intensity;
  static constexpr auto members() {
    using P = NoTimestampPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity)};
  }
};

/// A vendor's two point types: the one read first, and the one without
/// intensity read when only the intensity field is missing.
template <class WithIntensity, class WithoutIntensity>
struct VendorPointTypes {
  using with_intensity = WithIntensity;
  using without_intensity = WithoutIntensity;
};

using VelodynePointTypes = VendorPointTypes<VelodynePointI, VelodynePoint>;
using LivoxPointTypes = VendorPointTypes<LivoxPointI, LivoxPoint>;
using LivoxMid360PointTypes = VendorPointTypes<LivoxMid360PointI, LivoxMid360Point>;
using OusterPointTypes = VendorPointTypes<OusterPointI, OusterPoint>;
using RobosensePointTypes = VendorPointTypes<RobosensePointI, RobosensePoint>;
using HesaiPointTypes = VendorPointTypes<HesaiPointI, HesaiPoint>;
using BlickfeldPointTypes = VendorPointTypes<BlickfeldPointI, BlickfeldPoint>;
using SickMultiScanPointTypes = VendorPointTypes<SickMultiScanPointI, SickMultiScanPoint>;
using NoTimestampPointTypes = VendorPointTypes<NoTimestampPointI, NoTimestampPoint>;

/// Calls `visit.template operator()<Types>()` with the `VendorPointTypes` of
/// `vendor` and returns its result, so that one generic body serves every
/// vendor.
template <class Visitor>
decltype(auto) visit_vendor_point_types(LidarVendor vendor, Visitor&& visit) {
  switch (vendor) {
    case LidarVendor::Velodyne: return visit.template operator()<VelodynePointTypes>();
    case LidarVendor::Livox: return visit.template operator()<LivoxPointTypes>();
    case LidarVendor::LivoxMid360: return visit.template operator()<LivoxMid360PointTypes>();
    case LidarVendor::Ouster: return visit.template operator()<OusterPointTypes>();
    case LidarVendor::Robosense: return visit.template operator()<RobosensePointTypes>();
    case LidarVendor::Hesai: return visit.template operator()<HesaiPointTypes>();
    case LidarVendor::Blickfeld: return visit.template operator()<BlickfeldPointTypes>();
    case LidarVendor::SickMultiScan: return visit.template operator()<SickMultiScanPointTypes>();
    case LidarVendor::NoTimestamp: break;
  }
  // NoTimestamp; a value outside the enum cannot come from the settings.
  return visit.template operator()<NoTimestampPointTypes>();
}

}  // namespace tavrine_core
