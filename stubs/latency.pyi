from __future__ import annotations as annotations

import statistics as statistics
import time as time
from collections import defaultdict as defaultdict
from collections import deque as deque
from contextlib import contextmanager as contextmanager
from dataclasses import dataclass as dataclass

@dataclass
class LatencyStats:
    stage: str
    count: int = 0
    mean_ms: float = 0.0
    std_ms: float = 0.0
    min_ms: float = ...  # float("inf")
    max_ms: float = 0.0

class LatencyTracker:
    window_size: int
    measurements: defaultdict[str, deque[float]]
    current_cycle: dict[str, float]
    cycle_start_time: float | None
    last_cycle_start_time: float | None
    fps_measurements: deque[float]
    def __init__(self, window_size: int = 50): ...
    def measure(self, stage: str): ...
    def start_cycle(self): ...
    def end_cycle(self) -> dict[str, float]: ...
    def get_stats(self, stages: list[str] | None = None) -> dict[str, LatencyStats]: ...
    def get_stats_str(self) -> str: ...
    def get_fps(self) -> float: ...
    def reset(self): ...
