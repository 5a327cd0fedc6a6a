"""Quaternion algebra: conjugate, inverse, the two products and vector rotation."""

import warnings

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils
from helpers import bits_equal, caught
from math_utils import quat_apply, quat_conjugate, quat_inv, quat_mul, quat_mul_e

C45, S45 = np.cos(np.pi / 4), np.sin(np.pi / 4)
rng = np.random.default_rng(7)


# Hand-written products, term by term in the order the formulas are written.
def hamilton(q1, q2):
    w1, x1, y1, z1 = (q1[..., k] for k in range(4))
    w2, x2, y2, z2 = (q2[..., k] for k in range(4))
    return np.stack(
        [
            w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
            w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
        ],
        axis=-1,
    )


def nine_mult(q1, q2):
    w1, x1, y1, z1 = (q1[..., k] for k in range(4))
    w2, x2, y2, z2 = (q2[..., k] for k in range(4))
    ww = (z1 + x1) * (x2 + y2)
    yy = (w1 - y1) * (w2 + z2)
    zz = (w1 + y1) * (w2 - z2)
    xx = ww + yy + zz
    qq = 0.5 * (xx + (z1 - x1) * (x2 - y2))
    return np.stack(
        [
            qq - ww + (z1 - y1) * (y2 - z2),
            qq - xx + (x1 + w1) * (x2 + w2),
            qq - yy + (w1 - x1) * (y2 + z2),
            qq - zz + (z1 + y1) * (w2 - x2),
        ],
        axis=-1,
    )


def rotate(q, v):
    t = 2 * np.cross(q[..., 1:], v)
    return v + q[..., 0:1] * t + np.cross(q[..., 1:], t)


# --- quat_conjugate -------------------------------------------------------------------


@pytest.mark.parametrize(
    "q,expected,dtype",
    [
        ([1, 2, 3, 4], [1, -2, -3, -4], np.int64),
        ((1.0, 0.0, 0.5, -2.0), [1.0, -0.0, -0.5, 2.0], np.float64),
        (np.array([1, 2, 3, 4], np.float32), [1, -2, -3, -4], np.float32),
        (np.array([[1, 2, 3, 4, 5]], np.int32), [[1, -2, -3, -4, -5]], np.int32),
    ],
)
def test_conjugate_values_and_types(q, expected, dtype):
    out = quat_conjugate(q)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, expected)


def test_conjugate_batch_leaves_argument_alone():
    q = rng.standard_normal((6, 4))
    before = q.copy()
    out = quat_conjugate(q)
    assert out is not q and not np.shares_memory(out, q)
    np.testing.assert_array_equal(q, before)
    np.testing.assert_array_equal(out, q * [1, -1, -1, -1])
    assert np.signbit(quat_conjugate([1.0, 0.0, 0.0, 0.0])[1:]).all()


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.uint64])
def test_conjugate_refuses_what_numpy_refuses(dtype):
    q = np.ones(4, dtype)
    with pytest.raises(Exception) as expected:
        q.copy()[..., 1:] *= -1
    with pytest.raises(type(expected.value)):
        quat_conjugate(q)


# --- quat_inv -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "q,eps,expected",
    [
        ([0, 0, 0, 0], 1e-09, [0.0, 0.0, 0.0, 0.0]),
        ([2, 0, 0, 0], 1e-09, [0.5, 0.0, 0.0, 0.0]),
        ([1e-6, 0, 0, 0], 1e-09, [1e-6 / 1e-09, 0, 0, 0]),  # |q|^2 = 1e-12 floored at eps
        ([1e-6, 0, 0, 0], 0.0, [1e-6 / 1e-12, 0, 0, 0]),
        ([1e-6, 0, 0, 0], -1.0, [1e-6 / 1e-12, 0, 0, 0]),
        ([1, 1, 1, 1], 10.0, [0.1, -0.1, -0.1, -0.1]),  # eps is a floor, not added
    ],
)
def test_inv_floor(q, eps, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = quat_inv(q, eps=eps)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-15)


@pytest.mark.parametrize("dtype,out_dtype", [(np.int64, np.float64), (np.float32, np.float32)])
def test_inv_element_types(dtype, out_dtype):
    assert quat_inv(np.array([[1, 2, 3, 4]], dtype)).dtype == out_dtype


def test_inv_is_conjugate_over_squared_norm():
    q = rng.standard_normal((50, 4))
    conj = q * np.array([1, -1, -1, -1])
    expected = conj / np.clip(np.sum(q**2, axis=-1, keepdims=True), 1e-09, None)
    assert bits_equal(quat_inv(q), expected)
    np.testing.assert_allclose(
        quat_mul(q, quat_inv(q)), np.tile([1.0, 0, 0, 0], (50, 1)), atol=1e-14
    )


def test_inv_uses_module_conjugate(monkeypatch):
    monkeypatch.setattr(math_utils, "quat_conjugate", lambda q: np.full(q.shape, 3.0))
    np.testing.assert_array_equal(quat_inv([1.0, 0, 0, 0]), [3.0] * 4)
    monkeypatch.delattr(math_utils, "quat_conjugate")
    with pytest.raises(NameError, match="^name 'quat_conjugate' is not defined$"):
        quat_inv([1.0, 0, 0, 0])


# --- quat_mul / quat_mul_e ------------------------------------------------------------


def test_products_of_integer_quaternions():
    out = quat_mul([1, 2, 3, 4], [5, 6, 7, 8])
    assert out.dtype == np.int64 and out.tolist() == [-60, 12, 30, 24]
    out_e = quat_mul_e(np.array([1, 2, 3, 4]), np.array([5, 6, 7, 8]))
    assert out_e.dtype == np.float64 and out_e.tolist() == [-60.0, 12.0, 30.0, 24.0]


@pytest.mark.parametrize("shape", [(4,), (7, 4), (3, 5, 4), (6, 5)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_products_match_hand_formulas(shape, dtype):
    q1 = rng.standard_normal(shape).astype(dtype)
    q2 = rng.standard_normal(shape).astype(dtype)
    out = quat_mul(q1, q2)
    assert out.shape == shape[:-1] + (4,)
    assert bits_equal(out, hamilton(q1, q2))
    assert bits_equal(quat_mul_e(q1, q2), nine_mult(q1, q2))
    np.testing.assert_allclose(
        quat_mul_e(q1, q2),
        out,
        rtol=1e-4 if dtype == np.float32 else 1e-12,
        atol=1e-5 if dtype == np.float32 else 1e-12,
    )


def test_product_with_identity_and_scipy():
    q = rng.standard_normal((20, 4))
    one = np.tile([1.0, 0, 0, 0], (20, 1))
    np.testing.assert_array_equal(quat_mul(one, q), q)
    np.testing.assert_array_equal(quat_mul(q, one), q)
    p = rng.standard_normal((20, 4))
    p /= np.linalg.norm(p, axis=1, keepdims=True)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    ref = Rotation.from_quat(p, scalar_first=True) * Rotation.from_quat(q, scalar_first=True)
    got = Rotation.from_quat(quat_mul(p, q), scalar_first=True)
    assert np.all(ref.approx_equal(got, atol=1e-12))


@pytest.mark.parametrize("fn", [quat_mul, quat_mul_e])
@pytest.mark.parametrize("s1,s2", [((4,), (1, 4)), ((2, 4), (3, 4)), ((1, 4), (5, 4))])
def test_product_shape_mismatch(fn, s1, s2):
    with pytest.raises(ValueError) as err:
        fn(np.ones(s1), np.ones(s2))
    assert str(err.value) == f"Expected input quaternion shape mismatch: {s1} != {s2}"


def test_product_argument_kinds_and_numpy_errors():
    assert quat_mul([1.0, 0, 0, 0], (0.0, 1, 0, 0)).tolist() == [0, 1, 0, 0]
    with pytest.raises(AttributeError, match="shape"):
        quat_mul_e([1.0, 0, 0, 0], [1.0, 0, 0, 0])
    with pytest.raises(IndexError):
        quat_mul(np.ones(3), np.ones(3))
    with pytest.raises(IndexError):
        quat_mul(1.0, 2.0)


# --- quat_apply -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "quat,vec,expected",
    [
        ([1, 0, 0, 0], [1, 2, 3], [1, 2, 3]),
        ([0, 0, 0, 1], [1, 0, 0], [-1, 0, 0]),
        ([C45, 0, 0, S45], [1, 0, 0], [0, 1, 0]),
    ],
)
def test_apply_examples(quat, vec, expected):
    np.testing.assert_allclose(quat_apply(quat, vec), expected, atol=1e-15)


def test_apply_integer_stays_integer_and_broadcasts():
    out = quat_apply([0, 0, 0, 1], [1, 0, 0])
    assert out.dtype == np.int64 and out.tolist() == [-1, 0, 0]
    v = rng.standard_normal((9, 3))
    assert quat_apply([C45, 0, 0, S45], v).shape == (9, 3)
    assert quat_apply(np.tile([C45, 0, 0, S45], (9, 1)), [1.0, 0, 0]).shape == (9, 3)
    assert quat_apply(np.ones(4, np.float32), np.ones(3, np.float32)).dtype == np.float32


def test_apply_matches_formula_and_scipy():
    q = rng.standard_normal((30, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    v = rng.standard_normal((30, 3))
    out = quat_apply(q, v)
    assert bits_equal(out, rotate(q, v))
    np.testing.assert_allclose(out, Rotation.from_quat(q, scalar_first=True).apply(v), atol=1e-14)


def test_apply_leaves_arguments_alone():
    q, v = np.array([C45, 0, 0, S45]), np.array([1.0, 2.0, 3.0])
    q0, v0 = q.copy(), v.copy()
    quat_apply(q, v)
    np.testing.assert_array_equal(q, q0)
    np.testing.assert_array_equal(v, v0)


# --- warnings and name resolution -----------------------------------------------------


@pytest.mark.parametrize(
    "fn,ref,args",
    [
        (quat_mul, hamilton, (np.full(4, 1e200), np.full(4, 1e200))),
        (quat_mul_e, nine_mult, (np.full(4, 1e200), np.full(4, 1e200))),
        (quat_apply, rotate, (np.full(4, 1e200), np.full(3, 1e200))),
        (quat_mul, hamilton, (np.array([np.inf, 0, 1, 0]), np.array([0, 1, np.inf, 0]))),
    ],
)
def test_numpy_warnings_pass_through_in_order(fn, ref, args):
    out, seen = caught(fn, *args)
    expected, expected_seen = caught(ref, *args)
    assert seen == expected_seen and seen
    assert bits_equal(out, expected)


def test_np_is_looked_up_at_each_call(monkeypatch):
    calls = []

    class Spy:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    monkeypatch.setattr(math_utils, "np", Spy())
    quat_mul([1.0, 0, 0, 0], [1.0, 0, 0, 0])
    quat_inv([1.0, 0, 0, 0])
    quat_apply([1.0, 0, 0, 0], [1.0, 0, 0])
    assert calls == [
        "array",
        "array",
        "stack",
        "array",
        "array",
        "clip",
        "sum",
        "array",
        "array",
        "cross",
        "cross",
    ]
    monkeypatch.delattr(math_utils, "np")
    for fn, args in [(quat_conjugate, ([1, 0, 0, 0],)), (quat_mul_e, (np.ones(4), np.ones(4)))]:
        with pytest.raises(NameError, match="^name 'np' is not defined$"):
            fn(*args)
