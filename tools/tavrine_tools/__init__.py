"""Python helpers around the tavrine module: generated scenarios, rosbag2
files, trajectory evaluation. Used by the tests, the benchmarks and the
replay script; not part of the installed module."""
