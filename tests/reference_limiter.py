"""The rate limiter written in Python: the reference the tests compare PreciseRateLimiter
with (on a virtual clock) and the baseline its benchmark times (on the real one)."""

import threading
import time as _time


class ReferenceLimiter:
    def __init__(self, frequency, max_sleep_time=0.1, time=_time):
        self.frequency = frequency
        self.period = 1.0 / frequency
        self.max_sleep_time = max_sleep_time
        self._next_time = None
        self._last_sleep_time = 0.0
        self._lock = threading.Lock()
        self._total_sleeps = 0
        self._total_drift = 0.0
        self._max_drift = 0.0
        self.time = time

    def sleep(self):
        with self._lock:
            current_time = self.time.perf_counter()
            if self._next_time is None:
                self._next_time = current_time + self.period
            sleep_time = self._next_time - current_time
            if sleep_time <= 0:
                drift = -sleep_time
                self._total_drift = self._total_drift + drift
                self._max_drift = max(self._max_drift, drift)
                self._next_time = current_time + self.period
                return 0.0
            actual_sleep_time = 0.0
            while sleep_time > 0:
                this_sleep = min(sleep_time, self.max_sleep_time)
                self.time.sleep(this_sleep)
                actual_sleep_time = actual_sleep_time + this_sleep
                sleep_time = sleep_time - this_sleep
                if sleep_time > 0:
                    current_time = self.time.perf_counter()
                    sleep_time = self._next_time - current_time
            self._next_time = self._next_time + self.period
            self._total_sleeps = self._total_sleeps + 1
            self._last_sleep_time = actual_sleep_time
            return actual_sleep_time

    def get_stats(self):
        with self._lock:
            avg_drift = self._total_drift / max(self._total_sleeps, 1)
            return {
                "frequency": self.frequency,
                "period": self.period,
                "total_sleeps": self._total_sleeps,
                "total_drift": self._total_drift,
                "max_drift": self._max_drift,
                "avg_drift": avg_drift,
                "last_sleep_time": self._last_sleep_time,
            }

    def state(self):
        """The attributes PreciseRateLimiter keeps, without the lock."""
        return {k: v for k, v in vars(self).items() if k not in ("_lock", "time")}
