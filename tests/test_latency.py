"""latency: module set-up, LatencyStats, LatencyTracker windows, cycles, statistics and the
measure() context manager / decorator, all on a scripted clock."""

import __future__

import collections
import contextlib
import dataclasses
import gc
import inspect
import statistics
import sys
import time

import pytest

import latency
from latency import LatencyStats, LatencyTracker

SIX = ["read_state", "preprocessing", "inference", "postprocessing", "action_pub", "total"]


class FakeClock:
    """Stands in for the module's `time`: perf_counter() returns `now`, then advances it by
    the next step (so each reading can be scripted)."""

    def __init__(self, now=10.0):
        self.now = now
        self.steps = []
        self.reads = 0

    def perf_counter(self):
        self.reads += 1
        value = self.now
        if self.steps:
            self.now += self.steps.pop(0)
        return value


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(latency, "time", fake)
    return fake


def timed(tracker, clock, stage, start, end):
    clock.now = start
    clock.steps = [end - start]
    with tracker.measure(stage):
        pass
    return (end - start) * 1000


# --- module set-up -----------------------------------------------------------------------


def test_module_setup_order_and_objects():
    names = [n for n in vars(latency) if not n.startswith("__")]
    assert names == [
        "annotations",
        "statistics",
        "time",
        "defaultdict",
        "deque",
        "contextmanager",
        "dataclass",
        "LatencyStats",
        "LatencyTracker",
    ]
    assert latency.__doc__ == "Latency measurement utility."
    assert latency.annotations is __future__.annotations
    assert latency.statistics is statistics and latency.time is time
    assert latency.defaultdict is collections.defaultdict and latency.deque is collections.deque
    assert latency.contextmanager is contextlib.contextmanager
    assert latency.dataclass is dataclasses.dataclass


def test_fresh_import_and_second_module_object(run_python):
    out = run_python("""
        import sys, latency
        first = latency
        t1 = first.LatencyTracker(2)
        del sys.modules["latency"]
        import latency as second
        assert second is not first and second.LatencyTracker is not first.LatencyTracker
        t2 = second.LatencyTracker(2)
        for t in (t1, t2):
            with t.measure("a"):
                pass
            t.start_cycle(); t.end_cycle()
        print(type(t1.get_stats()["a"]).__module__, sorted(t2.get_stats()))
    """)
    assert out.split() == ["latency", "['a',", "'total']"]


# --- LatencyStats -------------------------------------------------------------------------


def test_latency_stats_record():
    assert LatencyStats.__doc__ == "Statistics for a stage over multiple measurements."
    assert LatencyStats.__module__ == "latency" and LatencyStats.__qualname__ == "LatencyStats"
    fields = dataclasses.fields(LatencyStats)
    assert [(f.name, f.type) for f in fields] == [
        ("stage", "str"),
        ("count", "int"),
        ("mean_ms", "float"),
        ("std_ms", "float"),
        ("min_ms", "float"),
        ("max_ms", "float"),
    ]
    assert LatencyStats.__annotations__ == {f.name: f.type for f in fields}
    assert LatencyStats.__match_args__ == tuple(f.name for f in fields)
    assert "stage" not in vars(LatencyStats)
    defaults = [
        LatencyStats.count,
        LatencyStats.mean_ms,
        LatencyStats.std_ms,
        LatencyStats.min_ms,
        LatencyStats.max_ms,
    ]
    assert defaults == [0, 0.0, 0.0, float("inf"), 0.0]
    assert [type(d) for d in defaults] == [int, float, float, float, float]

    s = LatencyStats("x")
    assert (
        repr(s)
        == "LatencyStats(stage='x', count=0, mean_ms=0.0, std_ms=0.0, min_ms=inf, max_ms=0.0)"
    )
    assert s == LatencyStats(stage="x", count=0) and s != LatencyStats("y")
    assert LatencyStats("a", 1, 2.0, 3.0, 4.0, 5.0) == LatencyStats(
        stage="a", count=1, mean_ms=2.0, std_ms=3.0, min_ms=4.0, max_ms=5.0
    )
    s.count = 7
    assert s.count == 7
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        s < s  # noqa: B015
    with pytest.raises(TypeError, match="stage"):
        LatencyStats()

    class Other(LatencyStats):
        pass

    assert LatencyStats("x") != Other("x")


# --- LatencyTracker shape -----------------------------------------------------------------


def test_tracker_class_shape():
    T = LatencyTracker
    assert T.__doc__ == "Minimal latency measurement system." and T.__bases__ == (object,)
    methods = [n for n in vars(T) if not n.startswith("__") or n == "__init__"]
    assert methods == [
        "__init__",
        "measure",
        "start_cycle",
        "end_cycle",
        "get_stats",
        "get_stats_str",
        "get_fps",
        "reset",
    ]
    docs = {
        "measure": "Context manager for measuring a single stage.",
        "start_cycle": "Start a new measurement cycle.",
        "end_cycle": "End current cycle and return measurements.",
        "get_stats": "Get statistics for specified stages or all stages.",
        "get_stats_str": "Get formatted one-line latency statistics string.",
        "get_fps": "Get current FPS (frames per second) based on cycle timing.",
    }
    for name, doc in docs.items():
        assert getattr(T, name).__doc__ == doc
        assert getattr(T, name).__qualname__ == f"LatencyTracker.{name}"
    assert T.__init__.__doc__ is None
    assert isinstance(T.reset.__doc__, str) and "\n" not in T.reset.__doc__
    assert str(inspect.signature(T)) == "(window_size=50)"
    t = T()
    assert str(inspect.signature(t.measure)) == "(stage)"
    assert str(inspect.signature(t.get_stats)) == "(stages=None)"
    for name in ["start_cycle", "end_cycle", "get_stats_str", "get_fps", "reset"]:
        assert str(inspect.signature(getattr(t, name))) == "()"


def test_initial_state():
    t = LatencyTracker()
    assert list(vars(t)) == [
        "window_size",
        "measurements",
        "current_cycle",
        "cycle_start_time",
        "last_cycle_start_time",
        "fps_measurements",
    ]
    assert t.window_size == 50
    assert type(t.measurements) is collections.defaultdict and not t.measurements
    assert t.current_cycle == {} and type(t.current_cycle) is dict
    assert t.cycle_start_time is None and t.last_cycle_start_time is None
    assert type(t.fps_measurements) is collections.deque and t.fps_measurements.maxlen == 50
    w = t.measurements.default_factory()
    assert type(w) is collections.deque and w.maxlen == 50 and not w
    assert t.measurements.default_factory() is not w
    assert t.get_stats() == {} and t.get_stats_str() == "" and t.get_fps() == 0.0


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: LatencyTracker(1, 2),
            "LatencyTracker.__init__() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: LatencyTracker(size=3),
            "LatencyTracker.__init__() got an unexpected keyword argument 'size'",
        ),
        (
            lambda: LatencyTracker().measure(),
            "LatencyTracker.measure() missing 1 required positional argument: 'stage'",
        ),
        (
            lambda: LatencyTracker().get_stats(None, stages=None),
            "LatencyTracker.get_stats() got multiple values for argument 'stages'",
        ),
        (
            lambda: LatencyTracker().reset(1),
            "LatencyTracker.reset() takes 1 positional argument but 2 were given",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_keyword_arguments():
    t = LatencyTracker(window_size=3)
    assert t.window_size == 3
    m = t.measure(stage="s")
    with m:
        pass
    assert list(t.get_stats(stages=["s"])) == ["s"]


# --- window bounds ---------------------------------------------------------------------------


@pytest.mark.parametrize("size, kept", [(0, 0), (1, 1), (3, 3), (None, 60)])
def test_window_bound(clock, size, kept):
    t = LatencyTracker(size)
    for i in range(60):
        timed(t, clock, "s", 1.0, 1.0 + (i + 1) / 1000)
        t.start_cycle()
    assert t.measurements["s"].maxlen == size and t.fps_measurements.maxlen == size
    assert len(t.measurements["s"]) == kept and len(t.fps_measurements) == min(kept, 59)
    if kept:
        assert list(t.measurements["s"]) == [
            (1.0 + (i + 1) / 1000 - 1.0) * 1000 for i in range(60 - kept, 60)
        ]
        assert t.get_stats()["s"].count == kept


def test_window_zero_keeps_current_cycle_but_no_statistics(clock):
    t = LatencyTracker(0)
    clock.now = 1.0
    t.start_cycle()
    d = timed(t, clock, "read_state", 2.0, 2.5)
    clock.now = 3.0
    out = t.end_cycle()
    assert out == {"read_state": d, "total": (3.0 - 1.0) * 1000}
    assert list(t.measurements) == ["read_state", "total"]
    with pytest.raises(
        ValueError, match=r"^No stage='read_state' in stages=\['read_state', 'total'\]!$"
    ):
        t.get_stats()
    with pytest.raises(ValueError, match="read_state"):
        t.get_stats_str()
    t.start_cycle()
    assert t.get_fps() == 0.0


@pytest.mark.parametrize("size, error", [(-1, ValueError), (1.5, TypeError), ("3", TypeError)])
def test_bad_window_size_fails_at_rate_window(size, error):
    class Sub(LatencyTracker):
        pass

    t = Sub.__new__(Sub)
    with pytest.raises(error):
        t.__init__(size)
    assert list(vars(t)) == [
        "window_size",
        "measurements",
        "current_cycle",
        "cycle_start_time",
        "last_cycle_start_time",
    ]


def test_factory_keeps_constructor_value(clock):
    t = LatencyTracker(2)
    timed(t, clock, "a", 0.0, 1.0)
    t.window_size = 5
    for _ in range(4):
        timed(t, clock, "a", 0.0, 1.0)
        timed(t, clock, "b", 0.0, 1.0)
    assert t.measurements["a"].maxlen == 2 and t.measurements["b"].maxlen == 2
    assert len(t.measurements["b"]) == 2


# --- measure() ----------------------------------------------------------------------------


def test_measure_records_duration(clock):
    t = LatencyTracker()
    m = t.measure("inference")
    assert clock.reads == 0  # creating the block reads no clock
    clock.now, clock.steps = 1.25, [0.0123]
    with m as value:
        assert clock.reads == 1
        assert "inference" not in t.measurements
    assert value is None and clock.reads == 2
    expected = ((1.25 + 0.0123) - 1.25) * 1000
    assert list(t.measurements["inference"]) == [expected]
    assert t.current_cycle == {"inference": expected}
    assert t.current_cycle["inference"] is t.measurements["inference"][0]


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (3, 5, 2000),  # integer clock: integer arithmetic, as the interpreter does
        (1.5, 2, 500.0),
        (0.1, 0.3, (0.3 - 0.1) * 1000),
    ],
)
def test_duration_arithmetic(clock, start, end, expected):
    t = LatencyTracker()
    clock.now = start
    clock.steps = [end - start]
    with t.measure("s"):
        clock.now = end
    got = t.measurements["s"][0]
    assert got == expected and type(got) is type(expected)


def test_any_hashable_stage(clock):
    t = LatencyTracker()
    for stage in [("a", 1), 7, None]:
        with t.measure(stage):
            pass
    assert list(t.measurements) == [("a", 1), 7, None]
    with pytest.raises(TypeError, match="unhashable"):
        with t.measure([1]):
            pass


def test_block_that_raises_is_recorded_and_propagates(clock):
    t = LatencyTracker()
    err = KeyError("boom")
    clock.steps = [0.5]
    with pytest.raises(KeyError) as e:
        with t.measure("x"):
            raise err
    assert e.value is err and e.value.__context__ is None
    assert list(t.measurements["x"]) == [500.0] and t.current_cycle == {"x": 500.0}


def test_early_exit_is_recorded(clock):
    t = LatencyTracker()

    def run():
        for i in range(3):
            with t.measure(i):
                if i == 1:
                    return "left"
                continue

    assert run() == "left"
    assert list(t.measurements) == [0, 1]


def test_recording_failure_chains_to_block_exception(clock):
    t = LatencyTracker()
    t.measurements = {}  # no default factory: the window lookup fails
    with pytest.raises(KeyError) as e:
        with t.measure("x"):
            raise ZeroDivisionError
    assert e.value.args == ("x",) and isinstance(e.value.__context__, ZeroDivisionError)
    assert t.current_cycle == {}  # the store comes after the append


def test_one_use_per_object(clock):
    t = LatencyTracker()
    m = t.measure("x")
    with m:
        with pytest.raises(RuntimeError, match="once|one"):
            with m:
                pass
    with pytest.raises(RuntimeError):
        with m:
            pass
    with pytest.raises(RuntimeError):
        t.measure("y").__exit__(None, None, None)
    assert len(t.measurements["x"]) == 1 and "y" not in t.measurements
    with pytest.raises(TypeError):
        t.measure("x").__exit__(None)


def test_decorator_times_each_call(clock):
    t = LatencyTracker()
    deco = t.measure("f")

    @deco
    def f(a, b=1):
        """Add."""
        clock.now += a
        if b is None:
            raise LookupError(a)
        return a + b

    assert clock.reads == 0
    assert f.__name__ == "f" and f.__doc__ == "Add." and f.__wrapped__ is not None
    assert str(inspect.signature(f)) == "(a, b=1)"
    assert f(0.25) == 1.25 and f(0.5, b=2) == 2.5
    with pytest.raises(LookupError):
        f(1.0, b=None)
    assert list(t.measurements["f"]) == [250.0, 500.0, 1000.0] and t.current_cycle == {"f": 1000.0}
    with deco:  # decorating did not use up the object
        pass
    assert len(t.measurements["f"]) == 4


def test_decorated_method_and_failure_chaining(clock):
    t = LatencyTracker()

    class Policy:
        @t.measure("inference")
        def act(self, x):
            return self, x

        @t.measure("broken")
        def broken(self):
            raise ValueError("in call")

    p = Policy()
    assert p.act(3) == (p, 3)
    assert list(t.measurements) == ["inference"]
    t.measurements = {}
    with pytest.raises(KeyError) as e:
        p.broken()
    assert isinstance(e.value.__context__, ValueError)
    with pytest.raises(KeyError) as e:
        p.act(1)
    assert e.value.__context__ is None


def test_clock_and_names_looked_up_at_each_call(monkeypatch, clock):
    t = LatencyTracker()
    other = FakeClock(100.0)
    other.steps = [2.0]
    m = t.measure("s")
    monkeypatch.setattr(latency, "time", other)
    with m:
        pass
    assert t.measurements["s"][0] == 2000.0
    monkeypatch.delattr(latency, "time")
    with pytest.raises(NameError, match="^name 'time' is not defined$"):
        t.start_cycle()


def test_no_reference_leaks(clock):
    t = LatencyTracker()
    stage = "leak-check-stage"

    @t.measure(stage)
    def f():
        return None

    def run(n):
        for _ in range(n):
            with t.measure(stage):
                pass
            f()
            try:
                with t.measure(stage):
                    raise RuntimeError
            except RuntimeError:
                pass
            t.start_cycle()
            t.end_cycle()

    run(1)  # the stage is now a key of the window dict and of current_cycle
    before = sys.getrefcount(t), sys.getrefcount(stage), sys.getrefcount(f)
    run(1000)
    gc.collect()
    assert (sys.getrefcount(t), sys.getrefcount(stage), sys.getrefcount(f)) == before


# --- cycles and rate --------------------------------------------------------------------------


def test_cycle_flow_and_fps(clock):
    t = LatencyTracker()
    t.current_cycle["stale"] = 1.0
    clock.now = 1.0
    t.start_cycle()
    assert t.cycle_start_time == t.last_cycle_start_time == 1.0
    assert t.current_cycle == {} and not t.fps_measurements  # the first start adds no sample
    read = timed(t, clock, "read_state", 1.1, 1.2)
    clock.now = 1.5
    out = t.end_cycle()
    assert out == {"read_state": read, "total": (1.5 - 1.0) * 1000}
    clock.now = 1.5
    t.start_cycle()
    clock.now = 1.5
    t.start_cycle()  # no advance: a zero sample
    clock.now = 1.25
    t.start_cycle()  # clock went back: also zero
    assert list(t.fps_measurements) == [1.0 / (1.5 - 1.0), 0.0, 0.0]
    assert t.get_fps() == statistics.mean([2.0, 0.0, 0.0])
    assert list(t.measurements) == ["read_state", "total"]  # windows untouched by start_cycle


def test_fps_with_integer_clock(clock):
    t = LatencyTracker()
    for now in [0, 2, 6]:
        clock.now = now
        t.start_cycle()
    assert list(t.fps_measurements) == [0.5, 0.25]


def test_end_cycle_copies_and_repeats(clock):
    t = LatencyTracker()
    first = t.end_cycle()  # no cycle yet: no total
    assert first == {} and "total" not in t.measurements
    timed(t, clock, "a", 0.0, 1.0)
    assert t.end_cycle() == {"a": 1000.0}
    clock.now = 5.0
    t.start_cycle()
    clock.now = 6.0
    out = t.end_cycle()
    out["x"] = 1
    assert t.current_cycle == {"total": 1000.0}
    clock.now = 7.0
    assert t.end_cycle() == {"total": 2000.0}  # measured from the same start
    assert list(t.measurements["total"]) == [1000.0, 2000.0] and out == {"total": 1000.0, "x": 1}
    timed(t, clock, "total", 0.0, 0.5)  # a block named "total" shares the window
    assert list(t.measurements["total"]) == [1000.0, 2000.0, 500.0]


def test_cycle_start_at_zero_reading_records_no_total(clock):
    t = LatencyTracker()
    clock.now = 0.0
    t.start_cycle()
    clock.now = 1.0
    assert t.end_cycle() == {} and "total" not in t.measurements


# --- statistics -------------------------------------------------------------------------------


def test_get_stats_values(clock):
    t = LatencyTracker()
    durations = [timed(t, clock, "b", 0.0, x) for x in (0.0031, 0.0017, 0.0029, 0.0104)]
    one = timed(t, clock, "a", 0.0, 0.002)
    stats = t.get_stats()
    assert list(stats) == ["b", "a"]
    assert stats["b"] == LatencyStats(
        stage="b",
        count=4,
        mean_ms=statistics.mean(durations),
        std_ms=statistics.stdev(durations),
        min_ms=min(durations),
        max_ms=max(durations),
    )
    assert stats["a"] == LatencyStats("a", 1, one, 0.0, one, one)
    assert type(stats["a"].std_ms) is float
    assert list(t.get_stats(("a", "b", "a"))) == ["a", "b"]
    assert list(t.get_stats(s for s in ["b"])) == ["b"]
    assert t.get_stats([]) == {}


def test_get_stats_uses_module_statistics(monkeypatch, clock):
    t = LatencyTracker()
    for x in (1.0, 2.0):
        timed(t, clock, "s", 0.0, x)
    calls = []

    class Spy:
        def mean(self, data):
            calls.append(("mean", type(data), list(data)))
            return -1.0

        def stdev(self, data):
            calls.append(("stdev", type(data), list(data)))
            return -2.0

    monkeypatch.setattr(latency, "statistics", Spy())
    s = t.get_stats()["s"]
    assert (s.mean_ms, s.std_ms) == (-1.0, -2.0)
    assert calls == [("mean", list, [1000.0, 2000.0]), ("stdev", list, [1000.0, 2000.0])]
    t.start_cycle()
    t.start_cycle()
    calls.clear()
    assert t.get_fps() == -1.0 and calls[0][1] is collections.deque


@pytest.mark.parametrize(
    "prepare, stages, message",
    [
        (lambda t: None, ["x"], "No stage='x' in stages=['x']!"),
        (lambda t: t.measurements["ghost"], None, "No stage='ghost' in stages=['ghost']!"),
        (
            lambda t: (t.measurements["a"].append(1.0), t.reset()),
            ["a"],
            "No stage='a' in stages=['a']!",
        ),
        (lambda t: t.measurements["a"].append(1.0), ("a", 3), "No stage=3 in stages=('a', 3)!"),
    ],
)
def test_get_stats_missing_stage(prepare, stages, message):
    t = LatencyTracker()
    prepare(t)
    with pytest.raises(ValueError) as e:
        t.get_stats(stages)
    assert str(e.value) == message
    assert "x" not in t.measurements and 3 not in t.measurements  # get() creates no window


def test_get_stats_str_example():
    t = LatencyTracker()
    t.measurements["total"].append(5.0)
    t.measurements["inference"].extend([2.0, 4.0])
    assert t.get_stats_str() == "inference: 3.000\u00b11.414ms | total: 5.000\u00b10.000ms"


def test_get_stats_str_order_and_filter(clock):
    t = LatencyTracker()
    assert t.get_stats_str() == ""
    t.measurements["other"].append(1.0)
    assert t.get_stats_str() == ""
    for name in reversed(SIX):
        t.measurements[name].append(1.0)
    parts = t.get_stats_str().split(" | ")
    assert [p.split(":")[0] for p in parts] == SIX
    assert parts[0] == "read_state: 1.000\u00b10.000ms"


def test_get_stats_str_uses_own_get_stats():
    class Sub(LatencyTracker):
        def get_stats(self, stages=None):
            return {"inference": LatencyStats("inference", 1, 1.23456, 0.5), "zzz": None}

    assert Sub().get_stats_str() == "inference: 1.235\u00b10.500ms"


# --- reset ---------------------------------------------------------------------------------


def test_reset_keeps_rate_and_cycle_start(clock):
    t = LatencyTracker(4)
    clock.now = 1.0
    t.start_cycle()
    clock.now = 2.0
    t.start_cycle()
    timed(t, clock, "a", 2.0, 2.5)
    measurements, current = t.measurements, t.current_cycle
    fps = t.get_fps()
    assert t.reset() is None
    assert t.measurements is measurements and t.current_cycle is current
    assert not measurements and not current
    assert t.get_fps() == fps == 1.0 and t.cycle_start_time == 2.0 and t.window_size == 4
    with pytest.raises(ValueError):
        t.get_stats(["a"])
    clock.now = 3.0
    assert t.end_cycle() == {"total": 1000.0}
    assert t.measurements["total"].maxlen == 4
