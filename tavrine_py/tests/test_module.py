import tavrine


def test_version_is_the_release_number():
    # Catches a module built from a stale or mislabelled source tree.
    assert tavrine.__version__ == "0.0.5"
