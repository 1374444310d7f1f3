"""Starts while the platform moves, replayed through the Python API and set
beside the same drive started at rest.

Each row feeds a generated drive (tavrine_simgen, seed 1) to a new Handle
from some time into the drive, as a node restarted on a moving robot or a
Handle created in the middle of a recording would see it, with a LiDAR
silence a few seconds after the start (IMU and wheels go on) or a few clouds
lost right after the map-seeding scans. Its twin starts the same drive at
rest (the generator holds the rig still for its first second) with the same
silence at the same time after the start. Per row the table gives:
- reg/fed: results registered / clouds fed (the first 3 seed the map);
- APE [m]: one Umeyama alignment over the whole run, base_link positions;
- step [m]: the largest distance between consecutive registered poses
  beyond what the truth moved between them;
- ratio: APE moving / APE at rest.

The engine under test is the `tavrine` module on PYTHONPATH and the
generator TAVRINE_SIMGEN, e.g. for a build tree at $B:

    PYTHONPATH=$B/tavrine_py TAVRINE_SIMGEN=$B/sim/tavrine_simgen \\
        python3 bench/moving_start.py --jobs 3

Options: --rows PATTERN (regular expression on row names), --jobs N,
--out FILE (JSON of the table).
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import pathlib
import re
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))

from tavrine_tools import evaluate, scenario  # noqa: E402

T0 = 100.0  # s: every generated drive starts here, at rest for 1 s
SEEDING = 3  # preprocessing.initial_scan_accumulate, the default

DIFFERENTIAL = "wheel.kinematic_model = Differential\n"
# name → (scenario, tavrine_simgen options, extra configuration)
DRIVES = {
    "walk": ("room_walk", {"duration": 30}, ""),
    "walk1000": ("room_walk", {"duration": 30, "imu_rate": 1000}, ""),
    "turn": ("fast_rotation", {"duration": 22}, ""),
    "car": ("wheel_drive", {"duration": 28}, DIFFERENTIAL),
    # As the delivery sweep has it: up to 5 m/s, wheel odometry.
    "street": ("street", {"duration": 42, "wheel_odometry": True}, ""),
    "street_no_odom": ("street", {"duration": 42}, ""),
}


class Row:
    """A drive fed from `start` s into it, with a LiDAR silence of `length`
    s from `silence` s after the start, or `lost` clouds lost right after
    the seeding ones."""

    def __init__(self, name, drive, start, silence=None, length=0.0, lost=0):
        self.name, self.drive, self.start = name, drive, start
        self.silence, self.length, self.lost = silence, length, lost

    def at_rest(self):
        return Row(self.name + "@rest", self.drive, 0.0, self.silence, self.length, self.lost)


def _rows():
    rows = []
    for drive, start, silence, length in (("walk", 10, 6, 8), ("walk1000", 10, 6, 8),
                                          ("car", 8, 6, 6), ("street", 20, 6, 10),
                                          ("street_no_odom", 20, 6, 10), ("turn", 8, 5, 5)):
        rows.append(Row(f"{drive}_from{start}s", drive, start))
        rows.append(Row(f"{drive}_from{start}s_silence{length}s", drive, start, silence, length))
        for lost in (2, 3):
            rows.append(Row(f"{drive}_from{start}s_lost{lost}", drive, start, lost=lost))
    rows.append(Row("walk_from11s_lost3", "walk", 11, lost=3))
    return rows


ROWS = _rows()


def delivered(scene, row):
    """The scenario as this row feeds it."""
    t0 = T0 + row.start
    fed = scene.starting_at(t0) if row.start > 0 else scene
    keep = np.ones(len(fed.cloud_times), bool)
    if row.silence is not None:
        begin = t0 + row.silence
        keep &= ~((fed.cloud_times >= begin) & (fed.cloud_times < begin + row.length))
    keep[SEEDING:SEEDING + row.lost] = False
    return fed.keeping_clouds(keep)


def score(estimate, truth):
    """(APE, largest step beyond the truth's) of base_link positions."""
    return evaluate.ape_rmse(estimate, truth), evaluate.largest_excess_step(estimate, truth)


def run_row(row, drives_dir):
    import tavrine

    name, options, extra = DRIVES[row.drive]
    scene = scenario.load(pathlib.Path(drives_dir) / row.drive)
    fed = delivered(scene, row)
    config = pathlib.Path(drives_dir) / f"{row.name}.sel"
    config.write_text(fed.config_text("\n" + extra))
    handle = tavrine.Handle(str(config))
    ids, results = fed.feed(handle)
    del handle
    clouds, poses = fed.match(ids, results)
    ape, step = score(poses[:, :3, 3], fed.truth_base_link[clouds][:, :3, 3])
    return {"name": row.name, "registered": len(clouds), "fed": len(ids), "ape": ape,
            "step": step}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", help="regular expression on row names")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out", help="JSON file for the table")
    args = parser.parse_args()
    chosen = [r for r in ROWS if args.rows is None or re.search(args.rows, r.name)]
    runs = [r for row in chosen for r in (row, row.at_rest())]
    with tempfile.TemporaryDirectory() as drives_dir:
        for drive in sorted({r.drive for r in runs}):
            name, options, _ = DRIVES[drive]
            scenario.generate(name, pathlib.Path(drives_dir) / drive, **options)
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=context) as pool:
            futures = {r.name: pool.submit(run_row, r, drives_dir) for r in runs}
            table = {}
            for r in runs:
                try:
                    table[r.name] = futures[r.name].result()
                except Exception as error:  # a row that fails is reported, not fatal
                    table[r.name] = {"name": r.name, "error": str(error)}
    print(f"{'row':34} {'moving: reg/fed':>15} {'APE':>8} {'step':>8} | "
          f"{'at rest: reg/fed':>16} {'APE':>8} {'step':>8} | ratio")
    for row in chosen:
        moving, rest = table[row.name], table[row.name + "@rest"]

        def cells(t):
            if "error" in t:
                return f"{'error':>15} {'':>8} {'':>8}"
            return f"{t['registered']:>7}/{t['fed']:<7} {t['ape']:8.3f} {t['step']:8.3f}"

        ratio = ("" if "error" in moving or "error" in rest
                 else f"{moving['ape'] / rest['ape']:.1f}")
        print(f"{row.name:34} {cells(moving)} | {cells(rest):>35} | {ratio}")
        for t in (moving, rest):
            if "error" in t:
                print(f"  {t['name']}: {t['error']}")
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(table, indent=1))


if __name__ == "__main__":
    main()
