"""wxyz_to_xyzw / xyzw_to_wxyz: unpacking along the first axis, element types, errors."""

import numpy as np
import pytest

from math_utils import wxyz_to_xyzw, xyzw_to_wxyz


@pytest.mark.parametrize(
    "arg,dtype",
    [
        ([1.0, 0.0, 0.0, 0.0], np.float64),
        ((1.0, 0.0, 0.0, 0.0), np.float64),
        ([1, 0, 0, 0], np.int64),
        (np.array([1, 0, 0, 0], dtype=np.float32), np.float32),
        (np.array([1.0, 0, 0, 0]), np.float64),
    ],
)
def test_values_and_element_type(arg, dtype):
    out = wxyz_to_xyzw(arg)
    assert out.dtype == dtype and out.tolist() == [0, 0, 0, 1]
    assert xyzw_to_wxyz(out).tolist() == [1, 0, 0, 0]


def test_result_never_aliases_argument():
    q = np.array([1.0, 2.0, 3.0, 4.0])
    out = wxyz_to_xyzw(q)
    out[:] = 0
    assert q.tolist() == [1, 2, 3, 4]


def test_first_axis_is_unpacked():
    q = np.arange(12.0).reshape(4, 3)
    np.testing.assert_array_equal(wxyz_to_xyzw(q), q[[1, 2, 3, 0]])
    np.testing.assert_array_equal(xyzw_to_wxyz(q), q[[3, 0, 1, 2]])


def test_iterates_generators_and_stops_after_one_extra():
    consumed = []

    def gen():
        for i in range(10):
            consumed.append(i)
            yield float(i)

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 4\)$"):
        wxyz_to_xyzw(gen())
    assert consumed == [0, 1, 2, 3, 4]


@pytest.mark.parametrize(
    "arg,exc,message",
    [
        (np.zeros(3), ValueError, "not enough values to unpack (expected 4, got 3)"),
        ([], ValueError, "not enough values to unpack (expected 4, got 0)"),
        (np.zeros(5), ValueError, "too many values to unpack (expected 4)"),
        (np.zeros((2, 4)), ValueError, "not enough values to unpack (expected 4, got 2)"),
        (1.0, TypeError, "cannot unpack non-iterable float object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (np.array(1.0), TypeError, "iteration over a 0-d array"),
    ],
)
def test_unpacking_errors(arg, exc, message):
    for fn in (wxyz_to_xyzw, xyzw_to_wxyz):
        with pytest.raises(exc) as e:
            fn(arg)
        assert str(e.value) == message


def test_iteration_errors_propagate():
    class Boom:
        def __iter__(self):
            yield 1.0
            raise KeyError("boom")

    with pytest.raises(KeyError):
        wxyz_to_xyzw(Boom())


def test_ragged_rows_fail_in_numpy():
    with pytest.raises(ValueError):
        wxyz_to_xyzw([[1.0], [1.0, 2.0], [1.0], [1.0]])
