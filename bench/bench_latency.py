"""Per-block cost of LatencyTracker.measure() and of a full five-stage cycle, native
against the same tracker written in plain Python on contextlib.contextmanager.

    python bench/bench_latency.py [blocks]
"""

import sys
import time
import timeit
from collections import defaultdict, deque
from contextlib import contextmanager

import latency


class PlainTracker:
    """The tracker's hot path as a user would write it in Python."""

    def __init__(self, window_size=50):
        self.window_size = window_size
        self.measurements = defaultdict(lambda: deque(maxlen=window_size))
        self.current_cycle = {}
        self.cycle_start_time = None
        self.last_cycle_start_time = None
        self.fps_measurements = deque(maxlen=window_size)

    @contextmanager
    def measure(self, stage):
        start_time = time.perf_counter()
        try:
            yield
        finally:
            duration_ms = (time.perf_counter() - start_time) * 1000
            self.measurements[stage].append(duration_ms)
            self.current_cycle[stage] = duration_ms

    def start_cycle(self):
        current_time = time.perf_counter()
        if self.last_cycle_start_time is not None:
            cycle_duration = current_time - self.last_cycle_start_time
            self.fps_measurements.append(1.0 / cycle_duration if cycle_duration > 0 else 0.0)
        self.last_cycle_start_time = current_time
        self.cycle_start_time = current_time
        self.current_cycle.clear()

    def end_cycle(self):
        if self.cycle_start_time:
            total_time = (time.perf_counter() - self.cycle_start_time) * 1000
            self.current_cycle["total"] = total_time
            self.measurements["total"].append(total_time)
        return self.current_cycle.copy()


class ClassTimer:
    """A plain-Python class context manager: the cheapest pure-Python form."""

    __slots__ = ("tracker", "stage", "start")

    def __init__(self, tracker, stage):
        self.tracker = tracker
        self.stage = stage

    def __enter__(self):
        self.start = time.perf_counter()

    def __exit__(self, *exc):
        d = (time.perf_counter() - self.start) * 1000
        self.tracker.measurements[self.stage].append(d)
        self.tracker.current_cycle[self.stage] = d
        return False


class ClassTracker(PlainTracker):
    def measure(self, stage):
        return ClassTimer(self, stage)


BLOCK = """
with t.measure("x"):
    pass
"""

CYCLE = """
t.start_cycle()
with t.measure("read_state"):
    pass
with t.measure("preprocessing"):
    pass
with t.measure("inference"):
    pass
with t.measure("postprocessing"):
    pass
with t.measure("action_pub"):
    pass
t.end_cycle()
"""


def best_ns(stmt, trackers, n, repeat=9):
    """Best time per run for each tracker; the trackers take turns in every round, so a
    noisy spell on the machine does not fall on one of them only."""
    best = {}
    for _ in range(repeat):
        for name, t in trackers:
            # The statement runs inline in timeit's loop: no extra Python call per run.
            ns = timeit.timeit(stmt, globals={"t": t, "time": time}, number=n) / n * 1e9
            best[name] = min(best.get(name, ns), ns)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    trackers = [
        ("native", latency.LatencyTracker()),
        ("contextmanager", PlainTracker()),
        ("python class", ClassTracker()),
    ]
    clock = best_ns("time.perf_counter(); time.perf_counter()", [("clock", None)], n)["clock"]
    print(
        f"python {sys.version.split()[0]}; {n} runs, best of 9; "
        f"two time.perf_counter() reads alone: {clock:.0f} ns"
    )
    for label, stmt, runs in [
        ("with measure('x'): pass", BLOCK, n),
        ("five-stage cycle", CYCLE, n // 5),
    ]:
        res = best_ns(stmt, trackers, runs)
        native = res["native"]
        print(
            f"{label:24s} native {native:6.0f} ns | contextmanager {res['contextmanager']:6.0f} ns"
            f" -> {res['contextmanager'] / native:3.1f}x | python class {res['python class']:6.0f} ns"
            f" -> {res['python class'] / native:3.1f}x"
        )
    # Same recording on both sides.
    a, b = latency.LatencyTracker(), PlainTracker()
    for t in (a, b):
        timeit.timeit(CYCLE, globals={"t": t}, number=3)
    assert list(a.current_cycle) == list(b.current_cycle)
    assert list(a.measurements) == list(b.measurements)
    assert len(a.measurements["total"]) == len(b.measurements["total"]) == 3


if __name__ == "__main__":
    main()
