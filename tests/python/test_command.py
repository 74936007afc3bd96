"""The `vorpel` command that pip installs: the program's output, errors and exit status, byte for byte."""
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUNDLED, DRIVER_BETA


@pytest.fixture(scope="module")
def script():
    path = Path(sys.executable).parent / "vorpel"
    if not path.is_file():
        pytest.skip(f"no vorpel console script beside {sys.executable} (install the package with pip)")
    return str(path)


CASES = [
    ["--data", str(BUNDLED), "--target-beta", repr(DRIVER_BETA), "--state-bins", "36"],
    ["--data", str(BUNDLED), "--target-temperature", "300,400", "--format", "json"],
    ["--target-temprature", "300"],  # refused, with the option meant
    ["--version"],
]


@pytest.mark.parametrize("args", CASES, ids=["driver", "json", "misspelt", "version"])
def test_console_script_is_the_program(script, cli, args, tmp_path):
    ours = subprocess.run([script, *args], capture_output=True, cwd=tmp_path)
    program = subprocess.run([cli, *args], capture_output=True, cwd=tmp_path)
    assert (ours.returncode, ours.stdout, ours.stderr) == (program.returncode, program.stdout, program.stderr)


def test_python_dash_m_runs_the_command(cli, tmp_path):
    ours = subprocess.run([sys.executable, "-m", "vorpel", "--help"], capture_output=True, cwd=tmp_path)
    program = subprocess.run([cli, "--help"], capture_output=True, cwd=tmp_path)
    assert ours.returncode == 0
    assert ours.stdout == program.stdout


def test_a_closed_pipe_ends_the_command_quietly(script, tmp_path):
    run = subprocess.run(f"'{script}' --help | head -c 10", shell=True, capture_output=True, cwd=tmp_path)
    assert run.stdout == b"Usage: vor"
    assert run.stderr == b""
