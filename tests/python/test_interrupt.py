"""Ctrl-C during an analysis raises KeyboardInterrupt in the caller, also in the middle of a bootstrap,
and leaves nothing behind: the same process analyses again to the same bits."""
import signal
import subprocess
import sys
import time

from conftest import BUNDLED, DRIVER_BETA

CHILD = f"""
import sys, time, warnings, vorpel
warnings.simplefilter("ignore")
run = vorpel.load({str(BUNDLED)!r})
expected = run.analyze(target_beta={DRIVER_BETA!r}).to_json()
print("started", flush=True)
try:
    run.analyze(target_beta={DRIVER_BETA!r}, bootstrap=100000, threads=1)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("same" if run.analyze(target_beta={DRIVER_BETA!r}).to_json() == expected else "differs", flush=True)
"""


def test_ctrl_c_during_a_bootstrap_raises_keyboard_interrupt():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(1.0)  # well inside the bootstrap, which runs for minutes
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        latency = time.monotonic() - sent
        assert line == "interrupted\n", child.stderr.read()
        assert child.stdout.readline() == "same\n"
        assert child.wait(timeout=60) == 0
        print(f"KeyboardInterrupt {latency * 1e3:.0f} ms after SIGINT")
    finally:
        child.kill()
        child.wait()
