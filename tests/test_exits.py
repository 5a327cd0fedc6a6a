"""Leaving the interpreter: daemon threads caught inside a call at shutdown. Every case
runs in a child interpreter."""
import socket
from concurrent.futures import ThreadPoolExecutor

import pytest

from motions import write_motion

# A daemon thread loops on one call; the main thread waits until it has made one, lets
# it get well inside the next, and exits with a status of its own. At finalization
# CPython ends the thread where it next asks for the GIL back, which is inside the call:
# the unwind must leave through the modules' C++ frames without ending the process.
DAEMON = """
import sys, threading, time
{setup}
going = threading.Event()
def spin():
    try:
        while True:
            {call}
            going.set()
    finally:
        going.set()
threading.Thread(target=spin, daemon=True).start()
going.wait(60)
time.sleep(0.2)
sys.exit(3)
"""

# Rebinds math_utils' np and R to stand-ins that forward every attribute, so each call
# takes the generic path: NumPy's and SciPy's own code, which release the GIL themselves.
FORWARD = """
class Forward:
    def __init__(self, target):
        object.__setattr__(self, "_target", target)
    def __getattr__(self, name):
        return getattr(self._target, name)
mu.np, mu.R = Forward(mu.np), Forward(mu.R)
"""

MATH = "import numpy as np, kinetrack, math_utils as mu\n"

DAEMON_CASES = {
    "rate sleep": ("import rate\nr = rate.RateLimiter(1000)", "r.sleep()"),
    # loguru's start-up line would go to stderr, which must stay empty
    "clock receive": (
        "import clock\nfrom loguru import logger\nlogger.remove()\n"
        "sub = clock.ClockSub({port})\nsub.start()",
        "sub.get_clock()",
    ),
    "latency timed call": (
        "import latency\nt = latency.LatencyTracker()\n"
        "f = t.measure('stage')(lambda: time.sleep(0.001))",
        "f()",
    ),
    # below and far above the row counts from which the native kernels release the GIL
    "native batch 5000": (MATH + "q = np.ones((5000, 4))", "mu.quat_mul(q, q)"),
    "native batch 2M": (MATH + "q = np.ones((2_000_000, 4))", "mu.quat_mul(q, q)"),
    "alignment batch 2M": (
        MATH + "t = mu.TransformAlignment()\nq = np.tile([0.0, 0.0, 0.0, 1.0], (2_000_000, 1))",
        "t.align_quat(q)",
    ),
    "generic path": (MATH + FORWARD + "q = np.ones((20000, 4))", "mu.quat_mul(q, q)"),
    "Wbt_env properties": (
        MATH + "env = kinetrack.Wbt_env('.')",
        "env.anchor_quat_w; env.anchor_pos_w; env.command; env.reset()",
    ),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("setup, call", DAEMON_CASES.values(), ids=DAEMON_CASES.keys())
def test_exit_status_survives_a_daemon_thread_inside_a_call(run_python, tmp_path, setup, call):
    write_motion(tmp_path, frames=20)  # Wbt_env('.') reads it from the child's cwd
    code = DAEMON.format(setup=setup.format(port=free_port()), call=call)
    # The thread is torn down wherever it happens to be: a few runs meet more of the call.
    with ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: run_python(code, check=False, timeout=120), range(3)))
    assert [(p.returncode, p.stderr) for p in procs] == [(3, "")] * 3
