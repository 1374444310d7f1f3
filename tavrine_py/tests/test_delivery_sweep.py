"""The quick slice of bench/delivery_sweep.py, and a few of its randomised
deliveries.

Quick slice, run in this process: short generated drives delivered as
drivers deliver them: IMU bursts sharing one stamp, a LiDAR silence with
wheel odometry going on, an IMU started two minutes before the LiDAR at
1 kHz, one IMU sample stamped 2^31 - 1 s within a span, and both clocks
jumping 30 s back (a recording played again). Each row is held to the clean
delivery of the same drive: no stall, every scan the rules require
registered and none they drop, finite poses, the whole-run APE (one
alignment over all poses) within TOLERANCE of the clean run's, and no pose
moving more than STEP_BOUND beyond the truth between two results. After the
jump back the engine starts afresh: there each epoch's APE is held to the
bound instead, and the step is not.

Seeds, each in a process of its own: what holds for any correct build on
any honest delivery: no stall, no start afresh unless both clocks jumped
back, finite poses, peak RSS under RSS_BOUND_MIB.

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


# Randomised deliveries on the 14 s drives (sweep.compose prints what each
# composes): 1 a wheel stuck at 0 m/s, then both clocks 1.8 s back; 2 a 5 s
# LiDAR silence under lidar.as_sync; 9 jittered IMU stamps, a 5.6 s hold-up
# and a sample out of order under lidar.as_sync; 16 reads of 50 samples
# sharing one stamp at 1 kHz and a LiDAR silence; 27 a start while walking,
# jittered stamps; 52 an IMU started a minute early, a sample out of order
# and the LiDAR clock alone 1.25 s back for 4.6 s; 7 IMU samples lost for
# 4.4 s on a car; 32 both streams off for 2.2 s on a car. SEEDS hold on any
# correct build; NEEDS_BRIDGED_GAP are those the engine fails while it
# starts afresh after an IMU gap of over 1 s: switch BRIDGED_GAP on once it
# bridges a gap in one stream.
SEEDS = [1, 2, 9, 16, 27, 52]
NEEDS_BRIDGED_GAP = [7, 32]
BRIDGED_GAP = True
# Peak RSS of a seed's process [MiB]: these replays measured 75 to 120 MiB;
# a queue that grows without bound passes this within seconds.
RSS_BOUND_MIB = 1024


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


@pytest.fixture(scope="module")
def drives_dir(generate, tmp_path_factory):
    """A directory holding the generated drives the seeds use."""
    del generate  # skips when no generator is built
    directory = tmp_path_factory.mktemp("drives")
    for drive in sorted({sweep.compose(seed)[0].drive for seed in SEEDS + NEEDS_BRIDGED_GAP}):
        sweep.generate(drive, directory)
    return directory


_SEED_CASES = [pytest.param(seed, id=f"seed{seed}") for seed in SEEDS] + [
    pytest.param(seed, id=f"seed{seed}", marks=pytest.mark.skipif(
        not BRIDGED_GAP, reason="needs the bridged IMU gap")) for seed in NEEDS_BRIDGED_GAP]


# Catches a stall, an unneeded start afresh, non-finite poses or memory that
# grows without bound on a random honest delivery (the seed says which).
@pytest.mark.parametrize("seed", _SEED_CASES)
def test_random_delivery(drives_dir, seed):
    row, text = sweep.compose(seed)
    got = sweep.run_isolated(row, drives_dir)
    assert got["stalled"] is None, (text, got["stalled"])
    assert row.jumps_back or got["restarts"] == 0, (text, got["log"])
    assert got["nonfinite"] == 0, (text, got)
    assert got["rss_mib"] < RSS_BOUND_MIB, (text, got["rss_mib"])
