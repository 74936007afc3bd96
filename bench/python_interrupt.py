"""How soon Ctrl-C stops a vorpel.analyze call, at every stage of a run large enough to take seconds.

    python bench/python_interrupt.py [--snapshots N] [--replicas K] [--threads T] [--points P]

A child process analyses a synthetic run (K replicas, N snapshots, binless, no targets) once to learn
its duration D, then again P times, each interrupted by SIGINT at one of P times spread over D (the
early ones land in the checks and the run's health, the later ones in the binless solve and the
free energies' errors). Prints each time with the delay until KeyboardInterrupt, and the largest.
"""
import argparse
import signal
import subprocess
import sys
import time

CHILD = """
import sys, time, warnings, numpy as np
warnings.simplefilter("ignore")
import vorpel
K, N, threads = {replicas}, {snapshots}, {threads}
beta = np.linspace(1.0, 0.5, K)
l_kn = (np.arange(K)[:, None] + np.arange(N)[None, :] // 50) % K  # every temperature once per snapshot
u = np.asfortranarray((-1.0 / beta)[l_kn] + np.random.default_rng(1).standard_normal((K, N)) * 3.0)
start = time.monotonic()
vorpel.analyze(u, beta, l_kn, threads=threads)
print(time.monotonic() - start, flush=True)
for line in sys.stdin:
    print("started", flush=True)
    try:
        vorpel.analyze(u, beta, l_kn, threads=threads)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--snapshots", type=int, default=200000)
    parser.add_argument("--replicas", type=int, default=32)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--points", type=int, default=12)
    args = parser.parse_args()
    code = CHILD.format(replicas=args.replicas, snapshots=args.snapshots, threads=args.threads)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    duration = float(child.stdout.readline())
    print(f"K = {args.replicas}, N = {args.snapshots}, threads = {args.threads}: the analysis takes {duration:.2f} s")
    worst = 0.0
    for i in range(args.points):
        at = 0.95 * duration * (i + 0.5) / args.points  # inside the analysis, whose time varies a little
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "started\n"
        time.sleep(at)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().strip()
        delay = time.monotonic() - sent
        worst = max(worst, delay)
        print(f"SIGINT at {at:5.2f} s: {outcome} after {delay * 1e3:5.0f} ms")
    child.stdin.close()
    child.wait()
    print(f"largest delay {worst * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
