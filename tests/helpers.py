"""What the tests share: forcing the generic path, capturing a call's whole outcome, and
comparing two outcomes bit for bit."""

import contextlib
import types
import warnings

import numpy as np
import pytest

import kinetrack
import math_utils


class Forward:
    """Stands in for a module or class and forwards every attribute to it."""

    def __init__(self, target):
        object.__setattr__(self, "_target", target)

    def __getattr__(self, name):
        return getattr(self._target, name)


def stand_ins(np_module, rotation):
    """Copies of numpy's namespace and of Rotation's class attributes: not the objects the
    modules bound, so every function takes its generic path, yet with the very same
    functions underneath and attribute reads that cost what they cost on the originals (a
    forwarding proxy would add its own overhead to the timings of the benchmarks)."""
    np_copy = types.ModuleType(np_module.__name__)
    np_copy.__dict__.update(np_module.__dict__)
    r_copy = types.SimpleNamespace(
        **{k: getattr(rotation, k) for k in dir(rotation) if not k.startswith("__")}
    )
    return np_copy, r_copy


@contextlib.contextmanager
def forced_generic():
    """Rebinds math_utils' np and R (and kinetrack's np) to stand-ins, so every function
    takes its generic path with the very same libraries underneath."""
    np_copy, r_copy = stand_ins(math_utils.np, math_utils.R)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(math_utils, "np", np_copy)
        mp.setattr(math_utils, "R", r_copy)
        mp.setattr(kinetrack, "np", np_copy)
        yield


def bits_equal(a, b):
    """Same dtype, shape and bytes: signed zeros and NaN payloads included."""
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and (np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())
    )


def outcome(fn, *args):
    """The result (or the exception's type and text) and the warnings of fn(*args)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result, error = fn(*args), None
        except Exception as e:  # noqa: BLE001 -- the exception itself is compared
            result, error = None, (type(e), str(e))
    return result, error, [(w.category, str(w.message)) for w in seen]


def describe(x):
    """Everything a caller can observe of a result, as comparable values."""
    if isinstance(x, (tuple, list)):
        return (type(x), [describe(v) for v in x])
    if isinstance(x, np.ndarray):
        return (
            type(x),
            x.dtype.str,
            x.shape,
            x.flags.c_contiguous,
            x.flags.f_contiguous,
            x.flags.writeable,
            np.ascontiguousarray(x).tobytes(),
        )
    if isinstance(x, np.generic):
        return (type(x), x.tobytes())
    return (type(x), repr(x))


def assert_same_outcome(got, want, where=""):
    (g_out, g_err, g_warn), (w_out, w_err, w_warn) = got, want
    assert g_err == w_err, where
    assert g_warn == w_warn, where
    assert describe(g_out) == describe(w_out), where


def differential(fn, cases):
    """Runs every case on the native path, then on the generic path, and compares the two
    outcomes bit for bit; returns the native outcomes."""
    native = [outcome(fn, *args) for args in cases]
    with forced_generic():
        assert math_utils.np is not np, "generic path not in force"
        generic = [outcome(fn, *args) for args in cases]
    name = getattr(fn, "__name__", repr(fn))
    for i, (args, n, g) in enumerate(zip(cases, native, generic)):
        assert_same_outcome(n, g, (name, i, [getattr(a, "shape", a) for a in args]))
    return native


def caught(fn, *args):
    """The result of fn(*args) and the warnings it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = fn(*args)
    return out, [(w.category, str(w.message)) for w in seen]
