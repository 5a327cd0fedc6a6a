"""What the tests share: forcing the generic path, capturing a call's whole outcome, and
comparing two outcomes bit for bit."""
import contextlib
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


@contextlib.contextmanager
def forced_generic():
    """Rebinds math_utils' np and R (and kinetrack's np) to forwarding stand-ins, so
    every function takes its generic path with the very same libraries underneath."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(math_utils, "np", Forward(math_utils.np))
        mp.setattr(math_utils, "R", Forward(math_utils.R))
        mp.setattr(kinetrack, "np", Forward(kinetrack.np))
        yield


def bits_equal(a, b):
    """Same dtype, shape and bytes: signed zeros and NaN payloads included."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and (
        np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())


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
        return (type(x), x.dtype.str, x.shape, x.flags.c_contiguous, x.flags.f_contiguous,
                x.flags.writeable, np.ascontiguousarray(x).tobytes())
    if isinstance(x, np.generic):
        return (type(x), x.tobytes())
    return (type(x), repr(x))


def assert_same_outcome(got, want, where=""):
    (g_out, g_err, g_warn), (w_out, w_err, w_warn) = got, want
    assert g_err == w_err, where
    assert g_warn == w_warn, where
    assert describe(g_out) == describe(w_out), where
