import os
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUNDLED = ROOT / "testdata" / "by-replica"
DRIVER_BETA = 1.6769721375692996  # the driver's target: 300 K in the bundled data's units


@pytest.fixture(scope="session")
def cli():
    """The `vorpel` program the package is compared with: $VORPEL_CLI, else build/vorpel. A relative
    $VORPEL_CLI (VORPEL_CLI=build/vorpel, as the README has it) is taken from where pytest starts, since
    tests run the program from folders of their own."""
    path = os.path.abspath(os.environ.get("VORPEL_CLI") or str(ROOT / "build" / "vorpel"))
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.skip(f"no vorpel program at {path} (build it, or set VORPEL_CLI)")
    return path


@pytest.fixture(scope="session")
def bundled():
    import vorpel

    return vorpel.load(BUNDLED)


@pytest.fixture
def data_copy(tmp_path):
    """A writable copy of the bundled run."""
    folder = tmp_path / "run"
    shutil.copytree(BUNDLED, folder)
    return folder


def assert_same_document(made, parsed, where="document"):
    """made equals json.loads of the JSON text, key order and types too: a flag is a bool, never 1, and
    a count an int; only a real the text wrote without a fraction (0.0 as "0") parses to an int."""
    if isinstance(parsed, dict):
        assert type(made) is dict and list(made) == list(parsed), where
        for key in parsed:
            assert_same_document(made[key], parsed[key], f"{where}[{key!r}]")
    elif isinstance(parsed, list):
        assert type(made) is list and len(made) == len(parsed), where
        for i, (m, p) in enumerate(zip(made, parsed)):
            assert_same_document(m, p, f"{where}[{i}]")
    elif type(parsed) is int:
        assert type(made) in (int, float) and made == parsed, where
    else:
        assert type(made) is type(parsed) and made == parsed, where
