#pragma once

// The Python dict of one odometry result.

#include <Python.h>

#include "core/base_link.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_py {

/// Fills the empty `dict` with the result keys, in order: timestamp_sec,
/// timestamp_nanosec, timestamp, frame_id, position, orientation,
/// pose_covariance, linear_velocity, angular_velocity, twist_covariance,
/// points (an N×4 float64 array of x, y, z, intensity that owns its storage)
/// and scan_id. Pose and velocities are those of the base_link frame.
/// Returns false with the Python error set. Needs the interpreter lock.
bool odometry_to_dict(PyObject* dict, const tavrine_reg::OdometryRecord& record,
                      const tavrine_core::Settings& settings, const BaseLinkTransforms& transforms);

/// The fixed transforms of `settings` for the dict.
BaseLinkTransforms base_link_transforms(const tavrine_core::Settings& settings);

}  // namespace tavrine_py
