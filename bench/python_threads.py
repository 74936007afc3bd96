"""Two vorpel.analyze calls on two Python threads against the same two calls one after the other.

    python bench/python_threads.py [DATA_DIR] [--threads T] [--repeat R]

Each call analyses the run (testdata/by-replica by default) at a range of target temperatures with
T threads of its own (1 by default). Prints the serial and the concurrent wall times, their ratio, and
whether both concurrent results are the bits of a call made alone.
"""
import argparse
import pathlib
import threading
import time
import warnings

import vorpel

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", nargs="?", default=str(ROOT / "testdata" / "by-replica"))
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore", vorpel.VorpelWarning)
    run = vorpel.load(args.data)
    kwargs = dict(target_temperature="300:800:25", threads=args.threads)
    alone = run.analyze(**kwargs).to_json()

    def serial():
        return [run.analyze(**kwargs).to_json() for _ in range(2)]

    def concurrent():
        out = [None, None]

        def work(i):
            out[i] = run.analyze(**kwargs).to_json()

        workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return out

    best = {}
    same = True
    for name, call in (("serial", serial), ("two threads", concurrent)):
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            results = call()
            times.append(time.perf_counter() - start)
            same = same and all(r == alone for r in results)
        best[name] = min(times)
        print(f"{name:12s} best of {args.repeat}: {best[name] * 1e3:8.1f} ms")
    print(f"ratio two threads / serial: {best['two threads'] / best['serial']:.2f}")
    print("same bits as alone:", same)


if __name__ == "__main__":
    main()
