import inspect

import tavrine


def test_version_is_the_release_number_everywhere():
    # Catches a module built from a stale or mislabelled source tree, and a
    # static version that needs an instance.
    assert tavrine.__version__ == "0.0.5"
    assert tavrine.Handle.version() == "0.0.5"
    assert tavrine.Handle().version() == "0.0.5"
    assert tavrine.__all__ == ["Handle", "__version__"]


SIGNATURES = {
    "set_callback": "(self, /, callback)",
    "clear_callback": "(self, /)",
    "add_imu": "(self, /, timestamp_sec, timestamp_nanosec, orientation, orientation_covariance, "
    "angular_velocity, angular_velocity_covariance, linear_acceleration, "
    "linear_acceleration_covariance)",
    "add_imu_ros": "(self, /, imu)",
    "add_odom": "(self, /, timestamp_sec, timestamp_nanosec, twist_linear, twist_angular, "
    "twist_covariance)",
    "add_odom_ros": "(self, /, odom)",
    "add_pointcloud": "(self, /, cloud, timestamp_sec=None, timestamp_nanosec=None)",
    "add_pointcloud2_ros": "(self, /, cloud)",
    "try_recv": "(self, /)",
    "recv": "(self, /)",
    "version": "()",
}


def test_introspection_shows_every_signature():
    # Catches a doc string whose signature line is malformed, so that
    # inspect.signature fails or leaks the line into the help text.
    assert str(inspect.signature(tavrine.Handle)) == (
        "(config_path=None, device_specific_pointcloud2=True)"
    )
    assert tavrine.Handle.__doc__ == "Python wrapper for Tavrine handle"
    for name, signature in SIGNATURES.items():
        method = getattr(tavrine.Handle, name)
        assert str(inspect.signature(method)) == signature, name
        assert not method.__doc__.startswith(name + "("), name
    assert tavrine.Handle.recv.__doc__ == "Blocking receive odometry"
    assert tavrine.Handle.add_pointcloud.__doc__.splitlines()[-1] == (
        "  nanoseconds offset relative to that header time."
    )


def test_methods_keep_their_order_of_definition():
    # Catches a method table out of the documented order (help() lists it).
    names = [n for n in tavrine.Handle.__dict__ if not n.startswith("__")]
    assert names == list(SIGNATURES)
