"""PreciseRateLimiter: schedule, capped chunks, late calls, statistics, lock and threads.

Almost everything runs on a virtual clock: an object with `perf_counter` and `sleep` put
in place of the module's `time`. Its times are binary fractions, so the expected values
below are exact; a reference transcription of the algorithm covers non-binary values.
A cap of 1.0 on a short period makes every wait a single chunk.
"""

import inspect
import math
import random
import threading
import time

import pytest

import rate
from rate import PreciseRateLimiter, RateLimiter
from reference_limiter import ReferenceLimiter


class FakeTime:
    """Stands in for the module `time`: sleeping advances a virtual clock."""

    def __init__(self, now=1000.0, oversleep=0.0):
        self.now = now
        self.oversleep = oversleep  # seconds added to every sleep, or a callable(seconds)
        self.log = []

    def perf_counter(self):
        self.log.append(("now", self.now))
        return self.now

    def sleep(self, seconds):
        self.log.append(("sleep", seconds))
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        extra = self.oversleep(seconds) if callable(self.oversleep) else self.oversleep
        self.now += seconds + extra

    def sleeps(self):
        return [v for kind, v in self.log if kind == "sleep"]


@pytest.fixture
def clock(monkeypatch):
    fake = FakeTime()
    monkeypatch.setattr(rate, "time", fake)
    return fake


def state(limiter):
    return {k: v for k, v in vars(limiter).items() if k != "_lock"}


class RecordingLock:
    """A lock that records the context-manager calls made on it."""

    def __init__(self):
        self.inner = threading.Lock()
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return self.inner.__enter__()

    def __exit__(self, *exc):
        self.calls.append(exc)
        return self.inner.__exit__(*exc)

    def acquire(self, *a, **k):  # pragma: no cover - must not be used
        raise AssertionError("the lock is taken through its context-manager protocol")

    release = acquire


# --- module and class surface -------------------------------------------------


def test_module_names():
    names = [n for n in vars(rate) if not n.startswith("__")]
    assert names == ["threading", "time", "PreciseRateLimiter", "RateLimiter"]
    assert rate.threading is threading and rate.time is time
    assert rate.__doc__ is None and not hasattr(rate, "__all__")
    ns = {}
    exec("from rate import *", ns)
    assert sorted(n for n in ns if n != "__builtins__") == sorted(names)


def test_class_shape():
    assert RateLimiter is PreciseRateLimiter
    assert type(PreciseRateLimiter) is type and PreciseRateLimiter.__bases__ == (object,)
    assert (PreciseRateLimiter.__name__, PreciseRateLimiter.__qualname__) == (
        "PreciseRateLimiter",
    ) * 2
    assert PreciseRateLimiter.__module__ == "rate"
    members = [n for n in vars(PreciseRateLimiter) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "sleep", "set_frequency", "get_stats", "reset_stats"]
    assert all(callable(getattr(PreciseRateLimiter, n)) for n in members)
    assert "perf_counter" in PreciseRateLimiter.__doc__
    assert PreciseRateLimiter.reset_stats.__doc__ == "Reset statistics"
    for name in members[:-1]:
        assert getattr(PreciseRateLimiter, name).__doc__.strip()
    assert PreciseRateLimiter.get_stats.__qualname__ == "PreciseRateLimiter.get_stats"

    sig = inspect.signature(PreciseRateLimiter)
    assert list(sig.parameters) == ["frequency", "max_sleep_time"]
    default = sig.parameters["max_sleep_time"].default
    assert type(default) is float and default == 0.1
    assert list(inspect.signature(PreciseRateLimiter(5).set_frequency).parameters) == ["frequency"]
    assert isinstance(RateLimiter(30), PreciseRateLimiter)


def test_subclass():
    class Slow(PreciseRateLimiter):
        def __init__(self):
            super().__init__(frequency=1, max_sleep_time=0.5)

    s = Slow()
    assert (s.frequency, s.period, s.max_sleep_time) == (1, 1.0, 0.5)
    assert s.get_stats()["total_sleeps"] == 0


# --- construction -------------------------------------------------------------


@pytest.mark.parametrize("frequency, period", [(50, 0.02), (2.5, 0.4), (-4, -0.25), (True, 1.0)])
def test_constructor_state(frequency, period):
    r = PreciseRateLimiter(frequency)
    assert list(vars(r)) == [
        "frequency",
        "period",
        "max_sleep_time",
        "_next_time",
        "_last_sleep_time",
        "_lock",
        "_total_sleeps",
        "_total_drift",
        "_max_drift",
    ]
    assert r.frequency is frequency  # stored unconverted
    assert type(r.period) is float and r.period == period
    assert r.max_sleep_time == 0.1 and r._next_time is None
    assert type(r._lock) is type(threading.Lock()) and not r._lock.locked()
    assert (r._total_sleeps, r._total_drift, r._max_drift, r._last_sleep_time) == (0, 0.0, 0.0, 0.0)
    assert type(r._total_sleeps) is int and type(r._total_drift) is float
    cap = PreciseRateLimiter(max_sleep_time=1, frequency=frequency).max_sleep_time
    assert type(cap) is int


@pytest.mark.parametrize("zero", [0, 0.0])
def test_zero_frequency(zero):
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        PreciseRateLimiter(zero)


def test_lock_comes_from_module_threading_and_constructor_takes_none(monkeypatch):
    made = []

    class Threading:
        @staticmethod
        def Lock():
            made.append(RecordingLock())
            return made[-1]

    monkeypatch.setattr(rate, "threading", Threading)
    r = PreciseRateLimiter(8)
    assert len(made) == 1 and r._lock is made[0] and made[0].calls == []


# --- the schedule -------------------------------------------------------------


def test_first_call_waits_one_period(clock):
    r = PreciseRateLimiter(8, 1.0)
    assert r.sleep() == 0.125
    assert clock.log == [("now", 1000.0), ("sleep", 0.125)]
    assert r._next_time == 1000.25
    s = r.get_stats()
    assert s["total_sleeps"] == 1 and s["last_sleep_time"] == 0.125
    assert (s["total_drift"], s["max_drift"], s["avg_drift"]) == (0.0, 0.0, 0.0)


def test_fixed_rate_absorbs_work_and_oversleep(clock):
    eps, work = 2.0**-10, 2.0**-5
    clock.oversleep = eps
    r = PreciseRateLimiter(8, 1.0)
    returned, woke = [], []
    for _ in range(5):
        returned.append(r.sleep())
        woke.append(clock.now)
        clock.now += work
    assert returned == [0.125] + [0.125 - eps - work] * 4
    assert woke == [1000.0 + k * 0.125 + eps for k in range(1, 6)]
    assert r.get_stats()["total_sleeps"] == 5 and r._total_drift == 0.0


def test_capped_chunks_remeasure_after_each(clock):
    clock.oversleep = 0.001
    r = PreciseRateLimiter(2)
    out = r.sleep()
    kinds = [k for k, _ in clock.log]
    assert kinds == ["now"] + ["sleep", "now"] * 4 + ["sleep"]
    chunks = clock.sleeps()
    assert chunks[:4] == [0.1] * 4
    # the final chunk is the remainder measured after the fourth capped chunk
    assert chunks[4] == r._next_time - 0.5 - clock.log[-2][1]
    assert out == 0.0 + 0.1 + 0.1 + 0.1 + 0.1 + chunks[4]
    assert out == pytest.approx(0.5 - 4 * 0.001) and out < 0.5
    assert r._last_sleep_time == out


def test_chunk_ties_and_int_cap(clock):
    # min(remaining, cap) takes the remaining time on a tie: a float, not the int cap
    r = PreciseRateLimiter(1, max_sleep_time=1)
    assert r.sleep() == 1.0
    assert [type(c) for c in clock.sleeps()] == [float]


def test_oversleep_is_never_drift(clock):
    # the capped first chunk wakes past the deadline: the wait ends, counted, no drift
    clock.oversleep = lambda s: 0.1875 if len(clock.log) == 2 else 0.0
    r = PreciseRateLimiter(4, max_sleep_time=0.125)
    assert r.sleep() == 0.125
    assert [k for k, _ in clock.log] == ["now", "sleep", "now"]
    assert (r._total_sleeps, r._total_drift, r._next_time) == (1, 0.0, 1000.5)
    # the oversleep shortens the next wait instead
    assert r.sleep() == 0.1875 and r.sleep() == 0.25
    assert clock.sleeps()[1:] == [0.125, 0.0625, 0.125, 0.125]


# --- late calls ---------------------------------------------------------------


def test_late_call_restarts_schedule(clock):
    r = PreciseRateLimiter(8, 1.0)
    r.sleep()
    clock.now += 0.1875  # past the deadline 1000.25 by 0.0625
    clock.log.clear()
    out = r.sleep()
    assert out == 0.0 and type(out) is float
    assert clock.log == [("now", 1000.3125)]
    s = r.get_stats()
    assert (s["total_drift"], s["max_drift"]) == (0.0625, 0.0625)
    assert (s["total_sleeps"], s["last_sleep_time"]) == (1, 0.125)
    assert r._next_time == 1000.4375
    assert r.sleep() == 0.125  # a full period from the late call


def test_call_on_the_deadline_is_late_with_zero_drift(clock):
    r = PreciseRateLimiter(8, 1.0)
    r.sleep()
    clock.now = 1000.25
    assert r.sleep() == 0.0 and clock.sleeps() == [0.125]
    assert r._total_sleeps == 1 and r._next_time == 1000.375
    # the drift is -0.0; max() keeps the previous maximum on a tie, the sum gives +0.0
    assert math.copysign(1.0, r._max_drift) == 1.0
    assert math.copysign(1.0, r._total_drift) == 1.0


def test_drift_statistics(clock):
    r = PreciseRateLimiter(8)
    for late in [None, 0.046875, None, None, 0.015625, None]:
        if late is not None:
            clock.now = r._next_time + late
        r.sleep()
    s = r.get_stats()
    assert s["total_sleeps"] == 4
    assert (s["total_drift"], s["max_drift"], s["avg_drift"]) == (0.0625, 0.046875, 0.015625)

    only_late = PreciseRateLimiter(-8)  # a negative period: every call is late
    for _ in range(3):
        assert only_late.sleep() == 0.0
    s = only_late.get_stats()
    assert (
        s["total_sleeps"] == 0 and s["total_drift"] == 0.375 and s["avg_drift"] == s["total_drift"]
    )


# --- statistics, reset, frequency changes -------------------------------------


@pytest.mark.parametrize("frequency", [50, 12.5])
def test_stats_of_new_limiter(frequency):
    r = PreciseRateLimiter(frequency)
    s = r.get_stats()
    assert list(s) == [
        "frequency",
        "period",
        "total_sleeps",
        "total_drift",
        "max_drift",
        "avg_drift",
        "last_sleep_time",
    ]
    assert s["frequency"] is frequency and s["period"] == 1.0 / frequency
    assert [type(v) for v in list(s.values())[1:]] == [float, int, float, float, float, float]
    assert list(s.values())[2:] == [0, 0.0, 0.0, 0.0, 0.0]
    s["total_sleeps"] = 99
    assert r.get_stats() is not s and r.get_stats()["total_sleeps"] == 0


def test_reset_stats(clock):
    r = PreciseRateLimiter(8, 1.0)
    r.sleep()
    clock.now = r._next_time + 0.5
    r.sleep()
    r.sleep()
    clock.now += 0.0625
    assert r.reset_stats() is None
    assert (r._total_sleeps, r._total_drift, r._max_drift) == (0, 0.0, 0.0)
    assert type(r._total_sleeps) is int and type(r._max_drift) is float
    assert r._last_sleep_time == 0.125 and r._next_time == 1001.0
    # the deadline scheduled before the reset still stands
    assert r.sleep() == 0.0625


def test_set_frequency_applies_from_next_advance(clock):
    r = PreciseRateLimiter(8, 1.0)
    r.sleep()
    assert r.set_frequency(4) is None
    assert (r.frequency, r.period) == (4, 0.25)
    assert r.sleep() == 0.125  # the deadline made with the old period
    assert r.sleep() == 0.25
    assert clock.now == 1000.5


def test_set_frequency_zero(clock):
    r = PreciseRateLimiter(8, 1.0)
    r.sleep()
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        r.set_frequency(0)
    assert not r._lock.locked()
    s = r.get_stats()
    assert s["frequency"] == 0 and s["period"] == 0.125
    assert r.sleep() == 0.125 and r.sleep() == 0.125


def test_zero_cap_polls_until_deadline(clock):
    clock.oversleep = 2.0**-6
    r = PreciseRateLimiter(8, max_sleep_time=0)
    assert r.sleep() == 0.0
    assert clock.sleeps() == [0] * 8
    assert clock.log[-1] == ("now", 1000.125)  # the remeasure that found the deadline
    assert (r._total_sleeps, r._last_sleep_time, r._total_drift) == (1, 0.0, 0.0)


def test_negative_cap_raises_from_real_sleep():
    r = PreciseRateLimiter(1000, max_sleep_time=-1)
    with pytest.raises(ValueError, match="sleep length must be non-negative"):
        r.sleep()
    deadline = r._next_time
    assert deadline is not None and not r._lock.locked()
    assert (r._total_sleeps, r._last_sleep_time) == (0, 0.0)
    time.sleep(0.01)
    assert r.sleep() == 0.0  # late calls do not sleep, so they succeed
    assert r._total_drift > 0 and r._next_time > deadline


# --- failures during the wait -------------------------------------------------


@pytest.mark.parametrize("where", ["sleep", "perf_counter"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, RuntimeError])
def test_failure_in_wait_leaves_state(clock, where, exc):
    r = PreciseRateLimiter(2)
    r.sleep()
    clock.now += 0.0625
    before = state(r)
    real = getattr(clock, where)
    calls = []

    def failing(*args):
        calls.append(args)
        if len(calls) == 2:
            raise exc("stop")
        return real(*args)

    setattr(clock, where, failing)
    with pytest.raises(exc, match="stop"):
        r.sleep()
    assert state(r) == before and not r._lock.locked()
    setattr(clock, where, real)
    clock.log.clear()
    r.sleep()
    assert clock.now == before["_next_time"]  # the same deadline, served later


def test_lock_protocol_on_every_method(clock):
    r = PreciseRateLimiter(8)
    lock = r._lock = RecordingLock()
    r.sleep()
    r.set_frequency(4)
    r.get_stats()
    r.reset_stats()
    assert lock.calls == ["enter", (None, None, None)] * 4

    lock.calls.clear()
    clock.sleep = lambda s: 1 / 0
    with pytest.raises(ZeroDivisionError) as info:
        r.sleep()
    assert lock.calls[0] == "enter"
    assert lock.calls[1][:2] == (ZeroDivisionError, info.value) and lock.calls[1][2] is not None
    assert not lock.inner.locked()


def test_min_and_max_resolved_in_module(clock, monkeypatch):
    seen = []

    def spy(real):
        def f(*args):
            seen.append((real.__name__,) + args)
            return real(*args)

        return f

    monkeypatch.setattr(rate, "min", spy(min), raising=False)
    monkeypatch.setattr(rate, "max", spy(max), raising=False)
    r = PreciseRateLimiter(8)
    r.sleep()
    clock.now += 0.5
    late_at = clock.now
    r.sleep()
    r.get_stats()
    assert seen == [
        ("min", 0.125, 0.1),
        ("min", 1000.125 - (1000.0 + 0.1), 0.1),
        ("max", 0.0, -(1000.25 - late_at)),
        ("max", 1, 1),
    ]


# --- agreement with a transcription of the algorithm on non-binary values ---------


def scenario(seed, frequency):
    """Yields the virtual clocks and the caller's work before each call."""
    rng = random.Random(seed)
    start = 12345.678901 + rng.random()

    def clock():
        r = random.Random(seed + 1)
        return FakeTime(start, oversleep=lambda s: r.uniform(0.0, 0.003))

    work = [
        rng.uniform(0, 0.8 / frequency) if rng.random() < 0.8 else rng.uniform(1, 3) / frequency
        for _ in range(40)
    ]
    return clock(), clock(), work


@pytest.mark.parametrize(
    "seed, frequency, cap",
    [(1, 50, 0.1), (2, 30, 0.1), (3, 7.3, 0.1), (4, 3, 0.07), (5, 500, 0.0004), (6, 1, 1)],
)
def test_matches_reference(monkeypatch, seed, frequency, cap):
    ours_clock, ref_clock, work = scenario(seed, frequency)
    monkeypatch.setattr(rate, "time", ours_clock)
    ours = PreciseRateLimiter(frequency, cap)
    ref = ReferenceLimiter(frequency, cap, ref_clock)
    for k, w in enumerate(work):
        ours_clock.now += w
        ref_clock.now += w
        a, b = ours.sleep(), ref.sleep()
        assert (a, type(a)) == (b, type(b)), k
        if k == 20:
            ours.set_frequency(frequency * 1.7)
            ref.frequency, ref.period = frequency * 1.7, 1.0 / (frequency * 1.7)
    assert ours_clock.log == ref_clock.log
    assert state(ours) == ref.state()
    assert ours.get_stats() == ref.get_stats()
    assert ours._total_drift > 0 and ours._total_sleeps > 0  # both paths taken


# --- threads ------------------------------------------------------------------


def test_threads_share_one_schedule(clock):
    real_sleep = time.sleep

    def sleep(seconds, plain=clock.sleep):
        clock.log.append(("who", threading.get_ident()))
        real_sleep(0.0005)  # let the other threads run and contend for the lock
        plain(seconds)

    clock.sleep = sleep
    r = PreciseRateLimiter(4, max_sleep_time=0.125)
    threads = [threading.Thread(target=lambda: [r.sleep() for _ in range(5)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # each call is a block of six events (now, [who, sleep] x2 with a remeasure between)
    # from a single thread; blocks never interleave and follow one schedule
    events = clock.log
    assert len(events) == 20 * 6
    for k in range(20):
        block = events[6 * k : 6 * k + 6]
        assert [e[0] for e in block] == ["now", "who", "sleep", "now", "who", "sleep"]
        assert block[1][1] == block[4][1]
        assert block[0][1] == 1000.0 + 0.25 * k  # each call consumes one period
    assert clock.now == 1000.0 + 0.25 * 20
    assert r.get_stats()["total_sleeps"] == 20 and r._total_drift == 0.0


def test_get_stats_waits_for_running_sleep(clock):
    r = PreciseRateLimiter(8, 1.0)
    in_sleep, release, b_asked = threading.Event(), threading.Event(), threading.Event()
    plain = clock.sleep

    def sleep(seconds):
        in_sleep.set()
        assert release.wait(30)
        plain(seconds)

    clock.sleep = sleep
    inner = r._lock

    class Gate:
        def __enter__(self):
            if threading.current_thread().name == "B":
                b_asked.set()
            return inner.__enter__()

        def __exit__(self, *exc):
            return inner.__exit__(*exc)

    r._lock = Gate()
    result = {}
    a = threading.Thread(target=r.sleep, name="A")
    b = threading.Thread(target=lambda: result.update(r.get_stats()), name="B")
    a.start()
    assert in_sleep.wait(30)
    b.start()
    assert b_asked.wait(30)
    b.join(0.05)
    assert b.is_alive() and not result
    release.set()
    a.join()
    b.join()
    # B asked while A's wait was running, so its snapshot is from after it
    assert result["total_sleeps"] == 1 and result["last_sleep_time"] == 0.125


# --- the real clock -----------------------------------------------------------


def test_real_clock_paces():
    r = PreciseRateLimiter(50)
    t0 = time.perf_counter()
    out = [r.sleep() for _ in range(5)]
    elapsed = time.perf_counter() - t0
    assert out[0] == pytest.approx(0.02, abs=1e-9)
    assert all(0.0 <= v <= 0.02 + 1e-9 for v in out)
    assert elapsed >= 0.1 - 1e-6  # five deadlines one period apart, none returns early
    s = r.get_stats()
    assert s["total_sleeps"] == sum(v > 0 for v in out) and s["last_sleep_time"] in out


def test_real_wait_lets_other_threads_run():
    r = PreciseRateLimiter(5)
    seen, done = threading.Event(), threading.Event()

    def watch():
        while not done.is_set():
            if r._lock.locked():
                seen.set()
            time.sleep(0.001)

    w = threading.Thread(target=watch)
    w.start()
    r.sleep()
    done.set()
    w.join()
    assert seen.is_set()


def test_ctrl_c_interrupts_wait(run_python):
    out = run_python(
        """
        import os, signal, threading, time
        import rate
        # a background job inherits SIGINT as ignored; take Python's own handler back
        signal.signal(signal.SIGINT, signal.default_int_handler)
        r = rate.PreciseRateLimiter(0.05)  # a 20 s period
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        t = time.perf_counter()
        try:
            r.sleep()
        except KeyboardInterrupt:
            print(time.perf_counter() - t < 10, r._lock.locked(), r.get_stats()["total_sleeps"])
        """
    )
    assert out.split() == ["True", "False", "0"]
