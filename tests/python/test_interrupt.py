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


LONG_RUN = f"""
import sys, time, warnings, numpy as np, vorpel
warnings.simplefilter("ignore")
bundled = vorpel.load({str(BUNDLED)!r})
expected = bundled.analyze(target_beta={DRIVER_BETA!r}).to_json()
K, N = 32, 100000  # binless, no targets: the run's health, then the solve and the free energies' errors
beta = np.linspace(1.0, 0.5, K)
l_kn = (np.arange(K)[:, None] + np.arange(N)[None, :] // 50) % K  # every temperature once per snapshot
u = np.asfortranarray((-1.0 / beta)[l_kn] + np.random.default_rng(1).standard_normal((K, N)) * 3.0)
start = time.monotonic()
vorpel.analyze(u, beta, l_kn, threads=1)
print(time.monotonic() - start, flush=True)
for line in sys.stdin:
    print("started", flush=True)
    try:
        while True:  # again if one ends before the signal, as on a host that has become quieter
            vorpel.analyze(u, beta, l_kn, threads=1)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
print("same" if bundled.analyze(target_beta={DRIVER_BETA!r}).to_json() == expected else "differs", flush=True)
"""


def test_ctrl_c_during_the_run_health_and_the_binless_solve():
    # SIGINT early in the analysis (the checks and the run's health), then in its middle and late part
    # (the binless solve and the free energies' errors, its longest passes): each raises
    # KeyboardInterrupt, and the process analyses again to the same bits afterwards.
    child = subprocess.Popen([sys.executable, "-c", LONG_RUN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        duration = float(child.stdout.readline())
        delays = []
        for fraction in (0.1, 0.35, 0.7):
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline() == "started\n"
            time.sleep(duration * fraction)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            assert child.stdout.readline() == "interrupted\n", child.stderr.read()
            delays.append(time.monotonic() - sent)
        child.stdin.close()
        assert child.stdout.readline() == "same\n"
        assert child.wait(timeout=60) == 0
        print(f"analysis {duration:.1f} s; KeyboardInterrupt after " + ", ".join(f"{d * 1e3:.0f}" for d in delays)
              + " ms (bench/python_interrupt.py measures every stage)")
    finally:
        child.kill()
        child.wait()
