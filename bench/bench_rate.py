"""How late PreciseRateLimiter.sleep() returns against its deadline, next to a bare loop of
time.sleep(deadline - perf_counter()) and to the same class written in Python, in the same
run; and what the calls cost that do not wait (get_stats, a late sleep).

After a long sleep the caches are cold, so any work between the wake-up and the caller's
clock reading (the limiter's bookkeeping and lock release) costs several times its warm
cost; the Python class row shows how much of the gap to the bare loop that is.

    python bench/bench_rate.py [cycles]
"""

import sys
import time
import timeit
from pathlib import Path

import rate

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from reference_limiter import ReferenceLimiter  # noqa: E402

US = 1e6


def bare_loop(period, n):
    late = []
    deadline = time.perf_counter() + period
    for _ in range(n):
        remaining = deadline - time.perf_counter()
        if remaining > 0:
            time.sleep(remaining)
        late.append(time.perf_counter() - deadline)
        deadline += period
    return late


def limiter_loop(period, n, cls=rate.PreciseRateLimiter):
    r = cls(1.0 / period)
    r.sleep()  # starts the schedule
    late = []
    for _ in range(n):
        deadline = r._next_time  # the deadline this call waits for
        r.sleep()
        late.append(time.perf_counter() - deadline)
    return late


def summary(xs):
    s = sorted(xs)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return {"median": pick(0.5), "p90": pick(0.9), "p99": pick(0.99), "max": s[-1]}


def per_call_ns(f, g, number=100_000, rounds=15):
    """Best of alternating rounds, so that both see the same machine load."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, timeit.timeit(f, number=number))
        b = min(b, timeit.timeit(g, number=number))
    return a / number * 1e9, b / number * 1e9


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    print(f"lateness of each return after its deadline, {cycles} cycles per loop (µs)")
    print(f"{'rate':>7} {'loop':>8} {'median':>8} {'p90':>8} {'p99':>8} {'max':>9}")
    for hz in (50, 500):
        period = 1.0 / hz
        late = {"bare": [], "limiter": [], "python": []}
        # short alternating blocks, so that every loop sees the same machine load
        block = 50
        for start in range(0, cycles, block):
            n = min(block, cycles - start)
            late["bare"] += bare_loop(period, n)
            late["limiter"] += limiter_loop(period, n)
            late["python"] += limiter_loop(period, n, ReferenceLimiter)
        s = {name: summary(v) for name, v in late.items()}
        for name, row in s.items():
            print(
                f"{hz:>5}Hz {name:>8} "
                + " ".join(f"{row[k] * US:8.1f}" for k in ("median", "p90", "p99"))
                + f" {row['max'] * US:9.1f}"
            )
        b, m, p = s["bare"]["median"], s["limiter"]["median"], s["python"]["median"]
        print(
            f"        median: limiter - bare = {(m - b) * US:+.1f} µs (target within 20 µs), "
            f"ratio {m / b:.2f}; limiter - python class = {(m - p) * US:+.1f} µs"
        )

    print("\ncost of calls that do not wait (ns per call; ratio = native / Python class)")
    native, python = rate.PreciseRateLimiter(50), ReferenceLimiter(50)
    late_native, late_python = rate.PreciseRateLimiter(-50), ReferenceLimiter(-50)
    rows = [
        ("get_stats()", native.get_stats, python.get_stats),
        ("sleep(), late", late_native.sleep, late_python.sleep),
    ]
    for name, f_native, f_python in rows:
        n, p = per_call_ns(f_native, f_python)
        print(f"  {name:<14} native {n:7.0f}   python {p:7.0f}   ratio {n / p:.2f}")


if __name__ == "__main__":
    main()
