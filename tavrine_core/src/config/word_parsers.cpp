/*
 * Maps the words of enumerated settings to their values. Each public parser passes its text and a
 * fixed table to match, which ignores letter case, and turns an unset result into its own error.
 * The kinematic model goes one step further: the Ackermann word also needs an offset, which is
 * looked up in the configuration tables and validated before the model is returned.
 */
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "config/lookup.hpp"
#include "config/lower_case.hpp"
#include "config/value_kinds.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_core {
namespace {

// One row of a word table. The text must be written in lower case, because match lowers just the
// input; a capital in a row would make it unreachable.
template <class T>
struct Word {
  std::string_view text;
  T value;
};

// The value whose word equals the lower-cased text, byte for byte.
template <class T, std::size_t N>
std::optional<T> match(std::string_view text, const std::array<Word<T>, N>& words) {
  // Lowered once, before the search. Rows are then compared whole, so "holonomic" does not stop at
  // a row that merely starts with it.
  const std::string lowered = lower_case(text);
  for (const Word<T>& word : words) {
    if (lowered == word.text) return word.value;
  }
  return std::nullopt;
}

// Several words may share a value, as the last four rows do. Keep the size equal to the number of
// rows: with too large a size the spare rows would have empty text, and an empty word could match
// them.
constexpr std::array<Word<LidarVendor>, 12> kVendorWords{{
    {"velodyne", LidarVendor::Velodyne},
    {"livox", LidarVendor::Livox},
    {"livoxmid360", LidarVendor::LivoxMid360},
    {"ouster", LidarVendor::Ouster},
    {"robosense", LidarVendor::Robosense},
    {"hesai", LidarVendor::Hesai},
    {"blickfeld", LidarVendor::Blickfeld},
    {"sickmultiscan", LidarVendor::SickMultiScan},
    {"notimestamp", LidarVendor::NoTimestamp},
    {"no_timestamp", LidarVendor::NoTimestamp},
    {"genericnotimestamp", LidarVendor::NoTimestamp},
    {"generic_no_timestamp", LidarVendor::NoTimestamp},
}};

// Separators matter: "besteffort" has a row, "best_effort" has none.
constexpr std::array<Word<Qos>, 3> kQosWords{{
    {"reliable", Qos::Reliable},
    {"besteffort", Qos::BestEffort},
    {"systemdefault", Qos::SystemDefault},
}};

constexpr std::array<Word<MadgwickSetting>, 4> kAhrsWords{{
    {"createorientationonly", MadgwickSetting::CreateOrientationOnly},
    {"filteraccelerationonly", MadgwickSetting::FilterAccelerationOnly},
    {"filteraccelerationandcreateorientation",
     MadgwickSetting::FilterAccelerationAndCreateOrientation},
    {"disable", MadgwickSetting::Disable},
}};

constexpr std::array<Word<PreprocessingBackend>, 2> kBackendWords{{
    {"cpu", PreprocessingBackend::Cpu},
    {"backend", PreprocessingBackend::Backend},
}};

using Tag = KinematicModel::Tag;
// Aliases are plain extra rows, so "wheeled2d" and "differentialdrive" both select Differential.
constexpr std::array<Word<Tag>, 7> kKinematicWords{{
    {"full3d", Tag::Full3D},
    {"differential", Tag::Differential},
    {"differentialdrive", Tag::Differential},
    {"wheeled2d", Tag::Differential},
    {"holonomic", Tag::Holonomic2D},
    {"holonomic2d", Tag::Holonomic2D},
    {"ackermann", Tag::Ackermann},
}};

// The offset of the Ackermann model: an array of at least three lengths.
platform::Result<Eigen::Vector3d> read_rear_axle_offset(ScopePair& tables) {
  constexpr std::string_view kName = "imu_to_rear_axle";
  auto value = lookup(tables, kName);
  // A failed lookup is passed on unchanged, so its message reaches the caller as written there.
  if (!value.ok()) return std::move(value).error();
  const auto* array = std::get_if<selvarin::Array>(&value->value);
  if (array == nullptr) return mismatch(kName, "Vector3");
  // Extra elements after the third are ignored, as in to_vector3_lengths. The checks are repeated
  // here because these messages name the key.
  if (array->items.size() < 3) {
    return platform::Error("Expected three vector components for imu_to_rear_axle");
  }
  Eigen::Vector3d offset;
  for (int i = 0; i < 3; ++i) {
    const auto* scalar =
        std::get_if<selvarin::Scalar>(&array->items[static_cast<std::size_t>(i)].value);
    const auto* united = scalar ? std::get_if<selvarin::United>(scalar) : nullptr;
    if (united == nullptr || united->kind != selvarin::UnitKind::Length) {
      return platform::Error("All imu_to_rear_axle components must be length values.");
    }
    offset(i) = united->value;
  }
  // Checked after the loop, so a component of the wrong kind is reported before an infinite one.
  if (!offset.allFinite()) return not_finite(kName);
  return offset;
}

}  // namespace

platform::Result<LidarVendor> parse_lidar_vendor(std::string_view text) {
  if (auto vendor = match(text, kVendorWords)) return *vendor;
  return platform::Error("Unknown Lidar vendor.");
}

platform::Result<Qos> parse_qos(std::string_view text) {
  if (auto qos = match(text, kQosWords)) return *qos;
  return platform::Error("Unknown reliability setting.");
}

platform::Result<MadgwickSetting> parse_ahrs_method(std::string_view text) {
  if (auto method = match(text, kAhrsWords)) return *method;
  // The message quotes the text as the user typed it, not its lowered form.
  return platform::Error(fmt::format("Unknown AHRS filtering method: {}", text));
}

platform::Result<PreprocessingBackend> parse_preprocessing_backend(std::string_view text) {
  if (auto backend = match(text, kBackendWords)) return *backend;
  return platform::Error(
      fmt::format("Unknown preprocessing backend: {}. Expected 'Backend' or 'Cpu'.", text));
}

// The tables may be null for any model but Ackermann, since no other word reads them. For those
// words imu_to_rear_axle keeps its default and a malformed entry in the configuration goes
// unnoticed.
platform::Result<KinematicModel> parse_kinematic_model(std::string_view text,
                                                       ScopePair* ackermann_tables) {
  const std::optional<Tag> tag = match(text, kKinematicWords);
  if (!tag) return platform::Error(fmt::format("Unknown kinematic model: {}", text));
  KinematicModel model;
  model.tag = *tag;
  if (*tag == Tag::Ackermann) {
    // Without tables there is nowhere to search, so this reports the offset as not found rather
    // than dereferencing null.
    if (ackermann_tables == nullptr) {
      return platform::Error(
          "Required variable 'imu_to_rear_axle' not found in any configuration.");
    }
    auto offset = read_rear_axle_offset(*ackermann_tables);
    if (!offset.ok()) return std::move(offset).error();
    model.imu_to_rear_axle = *offset;
  }
  return model;
}

}  // namespace tavrine_core
