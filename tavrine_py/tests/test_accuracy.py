"""Accuracy against ground truth on generated scenarios (tavrine_simgen)."""

import numpy as np
import pytest

import tavrine
from tavrine_tools import evaluate, scenario


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """Generates a scenario, feeds it through a Handle with the scenario's
    configuration (plus `extra` lines) and returns (scenario, estimated
    base_link poses, their ground truth)."""
    try:
        scenario.simgen_path()
    except FileNotFoundError as missing:
        pytest.skip(str(missing))

    def run_scenario(name, extra="", **options):
        directory = tmp_path_factory.mktemp(name)
        generated = scenario.generate(name, directory, **options)
        config = directory / "run.sel"
        config.write_text(generated.config_text("\n" + extra + "\n"))
        handle = tavrine.Handle(str(config))
        ids, results = generated.feed(handle)
        del handle
        clouds, estimate = generated.match(ids, results)
        # Every scan but the map-seeding ones is registered and reported.
        assert len(clouds) >= len(ids) - 3
        return generated, estimate, generated.truth_base_link[clouds]

    return run_scenario


# Catches a broken chain from generated messages to registered poses: clouds
# or IMU samples fed in the wrong order, frames or stamps of the ground truth
# that do not match the engine's results, or a registration that drifts.
def test_street_drive_ape(run):
    _, estimate, truth = run("street", duration=6.0)
    assert evaluate.path_length(truth[:, :3, 3]) > 15.0
    # Measured 0.014 m APE on this drive; bound 3× that.
    assert evaluate.ape_rmse(estimate[:, :3, 3], truth[:, :3, 3]) < 0.04
