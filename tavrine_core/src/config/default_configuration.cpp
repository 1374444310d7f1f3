/*
 * Embeds the default configuration in the program as one raw string and hands it out as a view.
 * The text backs the default half of each (user, default) lookup, so a key read as required that
 * is dropped or renamed here makes loading fail for a user whose file lacks it too. Defaults pass
 * through the same converters as user values and must keep the units and ranges those check. Some
 * values combine: resolution = 50cm times query_resolution_factor = 0.5 gives a leaf size of 0.25
 * m, and a user who changes only the resolution changes the leaf size with it.
 */
#include "tavrine_core/settings.hpp"

namespace tavrine_core {
namespace {

// Every key but wheel.covariance, with its default. A user's file only needs
// the keys it changes: a key missing there is read from here. Lengths and
// times carry units (converted to metres and seconds when read); words such
// as Reliable or Warn are bare; texts are quoted. Lines marked
// "# @recommended" flag the settings most worth reviewing for a new sensor
// setup.
constexpr std::string_view kDefaultConfiguration = R"(# tavrine default configuration

registration {
    map {
        # Edge length of a voxel of the local map. Smaller voxels keep more
        # detail and cost more memory and time.
        # @recommended
        resolution = 50cm

        # Number of voxels the local map holds before the oldest are replaced.
        # @recommended
        capacity = 131072

        # Weight of a new scan when it is blended into a voxel's distribution.
        distribution_update_sensitivity = 10.0
    }

    # Iterations of the point-to-plane correction per scan, after the first.
    max_iter = 4

    # Search range for neighbouring voxels.
    neighbors_max_range = 5m
}

preprocessing {
    downsample {
        # Deliver the full filtered cloud with each result instead of the
        # downsampled one.
        # @recommended
        bypass_output_downsample = true

        # Downsample only every n-th point that passed the filter (0 and 1
        # keep them all).
        # @recommended
        point_skip = 1

        # Where downsampling runs: CPU or Backend.
        backend = CPU

        # Leaf size of the downsampling, as a fraction of the map resolution.
        query_resolution_factor = 0.5
    }

    # Scans that seed the map before registration starts.
    initial_scan_accumulate = 3

    filter {
        # Keep points inside this box (sensor frame); `..` leaves an axis open.
        bounding_box {
            x = ..
            y = ..
            z = ..
            invert = false
        }

        # Keep points whose distance from the sensor lies in this range.
        distance {
            range = 4m..
            invert = false
        }

        # Keep points whose bearing lies in this range of degrees, measured
        # from the forward axis.
        horizontal_fov {
            enable = false
            degrees = ..
            forward = [1.0, 0.0]
            invert = false
        }

        # Keep points inside this polygon of [x, y] vertices (an empty list
        # disables the test).
        polygon_2d {
            coords = []
            global_zero_frame = ""
            invert = false
        }

        # Keep points whose normalised intensity (0 to 1) lies in this range.
        intensity {
            values = ..
            invert = false
        }
    }
}

lidar {
    # Topic of the point clouds.
    # @recommended
    topic = "/ouster/points"

    # Point layout and per-point time of the clouds: Velodyne, Livox,
    # LivoxMid360, Ouster, Robosense, Hesai, Blickfeld, SickMultiScan or
    # NoTimestamp.
    # @recommended
    vendor = NoTimestamp

    # Reliable, BestEffort or SystemDefault.
    # @recommended
    qos.reliability = Reliable

    # Measurement weight of the point-to-plane correction.
    covariance = 0.001

    # Take the IMU samples already received when a cloud arrives instead of
    # waiting for one past the end of the scan.
    as_sync = false
}

imu {
    # Topic of the IMU samples.
    # @recommended
    topic = "/ouster/imu"

    # @recommended
    qos.reliability = Reliable

    # Length of the window of samples that initialises the filter.
    initial_setup = 100ms

    # Pose of the LiDAR in the IMU frame.
    # @recommended
    from_lidar_transform {
        use_tf_tree = false
        translation = [-6.253mm, 11.775mm, 28.535mm]
        rotation = [[1.0, 0.0, 0.0],
            [0.0, 1.0, 0.0],
            [0.0, 0.0, 1.0]]
    }

    # What the orientation filter rewrites in each sample:
    # CreateOrientationOnly, FilterAccelerationOnly,
    # FilterAccelerationAndCreateOrientation or Disable.
    ahrs_filtering.method = FilterAccelerationAndCreateOrientation

    # Gravity magnitude in m/s^2.
    gravity = 9.81

    # Process noise of the filter.
    covariance_gyroscope = 0.1
    covariance_gyroscope_bias = 0.0001
    covariance_acceleration = 0.1
    covariance_acceleration_bias = 0.0001

    calibration {
        # Estimate the gyroscope bias from the first samples.
        gyroscope = true
        samples = 100
        # File with the accelerometer correction matrix and bias; empty for none.
        parameter_file = ""
    }
}

wheel {
    # Topic of the wheel odometry.
    topic = "/odom_experimental"

    qos.reliability = Reliable

    to_imu_transform {
        use_tf_tree = false
        rotation = [[1.0, 0.0, 0.0],
            [0.0, 1.0, 0.0],
            [0.0, 0.0, 1.0]]
    }

    # Variance of the wheel-odometry velocity updates; when unset, each
    # message's own covariance is used.
    # covariance = 0.01

    # Standard deviation of the kinematic constraints.
    kinematic_constraint_std = 0.001

    # Full3D, Differential, Holonomic2D or Ackermann.
    # @recommended
    kinematic_model = Full3D

    # Ackermann only: offset from the IMU to the centre of the rear axle.
    # @recommended
    ackermann.imu_to_rear_axle = [0.0m, 0.0m, 0.0m]
}

output {
    terminal {
        # @recommended
        ui = true
        debug = false
        debug_fps = 1
        # Least time between two reports of the same repeated warning.
        warning_debounce = 1s
        # Log filter: Error, Warn, Info, Debug or Off.
        # @recommended
        log_level = Warn
    }

    # Name of the world frame.
    # @recommended
    global_frame = "lio_init"

    # Frame in which results are reported, and the pose of the LiDAR in it;
    # with an empty frame id, results carry the frame id of their scan.
    # @recommended
    base_link {
        frame_id = ""
        from_lidar_transform {
            use_tf_tree = false
            translation = [0.0mm, 0.0mm, 0.0mm]
            rotation = [[1.0, 0.0, 0.0],
                [0.0, 1.0, 0.0],
                [0.0, 0.0, 1.0]]
        }
    }

    mapping.resolution = 20cm

    rerun {
        undistorted_static_world = false
    }

    lio_odometry_msg_qos = Reliable
    lio_path_msg_qos = SystemDefault
    imu_odometry_msg_qos = SystemDefault
    imu_path_msg_qos = SystemDefault
    imu_ahrs_filtered_msg_qos = Reliable
    imu_ahrs_filtered_topic = "imu/filtered"
    logger_prefix = "tavrine"
}

parallelism {
    # Size of the worker pool; all uses every core.
    # @recommended
    num_threads = 3

    cpu_only = false
}
)";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and the caller owns
// nothing. The literal ends at the first closing parenthesis followed by a double quote, so no
// edit to the text may contain that pair. A default can be present and still not take effect:
// while debug is false the loader stores 0 for debug_fps, whatever stands here. Conversely,
// enabling the commented wheel.covariance line would give every user without a value of their own
// a fixed variance of 0.01 in place of each message's covariance.
std::string_view default_configuration_text() { return kDefaultConfiguration; }

}  // namespace tavrine_core
