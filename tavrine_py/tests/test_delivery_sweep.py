"""The quick slice of bench/delivery_sweep.py, run in this process.

Short generated drives delivered as drivers deliver them: IMU bursts sharing
one stamp, a LiDAR silence with wheel odometry going on, an IMU started two
minutes before the LiDAR at 1 kHz, one IMU sample stamped 2^31 - 1 s within
a span, and both clocks jumping 30 s back (a recording played again). Each
row is held to the clean delivery of the same drive: no stall, every scan
the rules require registered and none they drop, finite poses, the
whole-run APE (one alignment over all poses) within TOLERANCE of the clean
run's, and no pose moving more than STEP_BOUND beyond the truth between two
results. After the jump back the engine starts afresh: there each epoch's
APE is held to the bound instead, and the step is not.

One row: pytest -k early_imu.
"""

import importlib.util
import pathlib

import pytest

import tavrine

_PATH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "delivery_sweep.py"
_SPEC = importlib.util.spec_from_file_location("delivery_sweep", str(_PATH))
sweep = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(sweep)

# APE bound over the clean run's [m]; the faults these rows catch lose every
# scan or cost metres (see test_sensor_timing's TOLERANCE).
TOLERANCE = 0.1
# The largest move of a pose between two results beyond the truth's [m]:
# a clean walk's is about a centimetre; a pose that jumps back to the
# origin moves metres.
STEP_BOUND = 0.5
QUICK = sweep.select(quick=True)


@pytest.fixture(scope="module")
def run(generate, tmp_path_factory):
    """run(row name) → the row's figures (bench/delivery_sweep.run_row), each
    row run once."""
    done = {}

    def factory(text):
        path = tmp_path_factory.mktemp("config") / "run.sel"
        path.write_text(text)
        return tavrine.Handle(str(path))

    def one(name):
        if name not in done:
            row = sweep.BY_NAME[name]
            scenario_name, options, _ = sweep.DRIVES[row.drive]
            done[name] = sweep.run_row(row, generate(scenario_name, **options), factory)
        return done[name]

    return one


# Catches a timing fault in the engine that loses scans, stalls, or moves
# the pose stream away from the truth on a delivery every driver can send.
@pytest.mark.parametrize("name", [r.name for r in QUICK if r.change is not None])
def test_quick_slice(run, name):
    row = sweep.BY_NAME[name]
    figures = run(name)
    clean = run(row.clean)
    for got in (clean, figures):
        assert got["stalled"] is None, got["stalled"]
        assert got["missing"] == 0 and got["extra"] == 0, got
        assert got["nonfinite"] == 0, got
    assert clean["ape"] < 0.05 and clean["step"] < STEP_BOUND, clean
    if row.jumps_back:
        apes = [a for a in figures["epoch_ape"] if a is not None]
        assert apes and max(apes) < clean["ape"] + TOLERANCE, (figures, clean["ape"])
    else:
        assert figures["restarts"] == 0, figures
        assert figures["ape"] is not None and figures["ape"] < clean["ape"] + TOLERANCE, (
            figures, clean["ape"])
        assert figures["step"] < STEP_BOUND, figures
