import threading as threading
import time as time

class PreciseRateLimiter:
    frequency: float
    period: float
    max_sleep_time: float
    _next_time: float | None
    _last_sleep_time: float
    _lock: threading.Lock
    _total_sleeps: int
    _total_drift: float
    _max_drift: float
    def __init__(self, frequency: float, max_sleep_time: float = 0.1): ...
    def sleep(self) -> float: ...
    def set_frequency(self, frequency: float): ...
    def get_stats(self) -> dict: ...
    def reset_stats(self): ...

RateLimiter = PreciseRateLimiter
