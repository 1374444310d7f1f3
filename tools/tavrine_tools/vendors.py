"""Re-encodes a generated cloud in another LiDAR vendor's point layout.

`tavrine_simgen` writes Ouster records (x, y, z, intensity as float32, t as
uint32 nanoseconds after the header stamp). `encode(cloud, vendor)` returns
the same cloud as `vendor` publishes it, the header stamp kept at the sweep's
start: the same points with the time field in that vendor's unit and origin
and the intensity in its field type. `TIMED_VENDORS` lists every vendor with
per-point times, as `lidar.vendor` spells them.

Times are converted so that the engine derives the same 32-bit float
offsets as from the Ouster record wherever the layout allows: offsets in
float32 seconds are rounded from the same nanoseconds, absolute times hold
the header stamp plus those nanoseconds.

Works with Python 3.8 and NumPy 1.x.
"""

import numpy as np

# PointCloud2 datatype codes.
_DATATYPE = {"u1": 2, "u4": 6, "f4": 7, "f8": 8}


def _offset_ns(header_ns, t_ns):
    return t_ns


def _offset_s(header_ns, t_ns):
    return (t_ns * 1e-9).astype(np.float32)


def _absolute_ns(header_ns, t_ns):
    return (header_ns + t_ns.astype(np.int64)).astype(np.float64)


def _absolute_s(header_ns, t_ns):
    sec, nanosec = divmod(header_ns, 10**9)
    return sec + (nanosec + t_ns.astype(np.float64)) * 1e-9


# vendor: (time field, its type, its encoding), (intensity field, its type,
# raw value per unit of Ouster intensity), fields in the vendor's order.
_LAYOUTS = {
    "Velodyne": (("time", "f4", _offset_s), ("intensity", "f4", 1.0), "xyzIT"),
    "Livox": (("t", "u4", _offset_ns), ("intensity", "u4", 1.0), "xyzTI"),
    "LivoxMid360": (("timestamp", "f8", _absolute_ns), ("intensity", "f4", 1.0), "xyzIT"),
    "Ouster": (("t", "u4", _offset_ns), ("intensity", "f4", 1.0), "xyzIT"),
    "Robosense": (("timestamp", "f8", _absolute_s), ("intensity", "u1", 1.0), "xyzIT"),
    "Hesai": (("timestamp", "f8", _absolute_s), ("intensity", "f4", 1.0), "xyzIT"),
    "Blickfeld": (("point_time_offset", "u4", _offset_ns), ("intensity", "u4", 1.0), "xyzIT"),
    # multiScan intensities run to 65535; 257 maps 255 there.
    "SickMultiScan": (("ts", "f4", _offset_s), ("i", "f4", 257.0), "xyzIT"),
}

TIMED_VENDORS = tuple(_LAYOUTS)


def encode(cloud, vendor):
    """The PointCloud2 dict `cloud` (Ouster records, as `Scenario.clouds`
    gives them) laid out as `vendor` publishes it."""
    (time_name, time_type, time_of), (intensity_name, intensity_type, scale), order = \
        _LAYOUTS[vendor]
    source = np.frombuffer(cloud["data"], dtype=[("xyzi", "<f4", 4), ("t", "<u4")])
    stamp = cloud["header"]["stamp"]
    header_ns = int(stamp["sec"]) * 10**9 + int(stamp["nanosec"])
    columns = {"x": ("x", "f4"), "y": ("y", "f4"), "z": ("z", "f4"),
               "I": (intensity_name, intensity_type), "T": (time_name, time_type)}
    dtype = np.dtype([(columns[c][0], "<" + columns[c][1]) for c in order])
    out = np.zeros(len(source), dtype)
    for axis, name in enumerate("xyz"):
        out[name] = source["xyzi"][:, axis]
    intensity = source["xyzi"][:, 3].astype(np.float64) * scale
    if intensity_type[0] == "u":
        intensity = np.round(intensity)
    out[intensity_name] = intensity
    out[time_name] = time_of(header_ns, source["t"])
    fields = [{"name": name, "offset": dtype.fields[name][1],
               "datatype": _DATATYPE[dtype.fields[name][0].str[1:]], "count": 1}
              for name in dtype.names]
    encoded = dict(cloud)
    encoded.update(fields=fields, point_step=dtype.itemsize,
                   row_step=int(cloud["width"]) * dtype.itemsize, data=out.tobytes())
    return encoded
