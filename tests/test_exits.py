"""Leaving the interpreter: daemon threads caught inside a call at shutdown, and
subinterpreters, which the modules refuse. Every case runs in a child interpreter."""

import re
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


# The module is imported in two subinterpreters in turn (with or without the main
# interpreter having loaded it first); each import fails with ImportError and leaves
# the process going: the main interpreter then imports it and raises through it.
SUBINTERPRETERS = """
import _xxsubinterpreters as si
import importlib
{preload}
def in_subinterpreter(code):
    i = si.create()
    try:
        si.run_string(i, code)
        return "ran"
    except si.RunFailedError as e:
        return str(e)
    finally:
        si.destroy(i)
print(in_subinterpreter("import {name}"))
print(in_subinterpreter("import {name}"))
{name} = importlib.import_module("{name}")
try:
    {raising}
except Exception as e:
    print("main:", type(e).__name__)
"""

RAISING = {  # a call that raises through the module's error handling
    "rate": "rate.RateLimiter(0)",
    "clock": "clock.ClockSub(1, 2)",
    "latency": "latency.LatencyTracker(1, 2, 3)",
    "kinetrack": "kinetrack.quat_conjugate()",
}
MAIN_ERRORS = {"rate": "ZeroDivisionError"}


def raised(line):
    """(type name, message) of a subinterpreter's failure as RunFailedError words it
    ("<class 'ImportError'>: ..." on 3.11, "ImportError: ..." elsewhere)."""
    m = re.fullmatch(r"(?:<class ')?([\w.]+)(?:'>)?: (.*)", line)
    assert m, line
    return m.groups()


@pytest.mark.parametrize("preload", [False, True], ids=["fresh", "loaded in main"])
@pytest.mark.parametrize("name", RAISING)
def test_subinterpreters_are_refused(run_python, name, preload):
    pytest.importorskip("_xxsubinterpreters")
    code = SUBINTERPRETERS.format(
        name=name, preload=f"import {name}" if preload else "", raising=RAISING[name]
    )
    refused = ("ImportError", f"module {name} does not support loading in subinterpreters")
    first, second, main = run_python(code, timeout=120).splitlines()
    assert raised(first) == raised(second) == refused
    assert main == f"main: {MAIN_ERRORS.get(name, 'TypeError')}"


def test_math_utils_is_not_served_to_a_subinterpreter(run_python):
    # The finder lives on the main interpreter's sys.meta_path; a subinterpreter has its
    # own sys and finds nothing by that name, and kinetrack itself refuses to load there.
    pytest.importorskip("_xxsubinterpreters")
    out = run_python(
        """
        import _xxsubinterpreters as si
        import kinetrack, math_utils
        i = si.create()
        for name in ("math_utils", "kinetrack"):
            try:
                si.run_string(i, f"import {name}")
            except si.RunFailedError as e:
                print(e)
        si.destroy(i)
        print(math_utils.quat_conjugate([1.0, 0.0, 0.0, 0.0]))
    """,
        timeout=120,
    )
    math_utils, kinetrack, main = out.splitlines()
    assert raised(math_utils) == ("ModuleNotFoundError", "No module named 'math_utils'")
    assert raised(kinetrack) == (
        "ImportError",
        "module kinetrack does not support loading in subinterpreters",
    )
    assert main == "[ 1. -0. -0. -0.]"
