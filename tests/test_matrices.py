"""Rotation matrices from quaternions and the inverse rotation of vectors."""

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils
from helpers import bits_equal, caught
from math_utils import (
    matrix_from_quat,
    matrix_from_quat_r,
    quat_rotate_inverse_np,
    world_to_body_vel,
)

C45, S45 = np.cos(np.pi / 4), np.sin(np.pi / 4)
QUARTER_Z = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
rng = np.random.default_rng(11)


def closed_form(q):
    r, i, j, k = np.split(q, 4, axis=-1)
    two_s = 2.0 / np.sum(q * q, axis=-1, keepdims=True)
    o = np.concatenate(
        [
            1 - two_s * (j * j + k * k),
            two_s * (i * j - k * r),
            two_s * (i * k + j * r),
            two_s * (i * j + k * r),
            1 - two_s * (i * i + k * k),
            two_s * (j * k - i * r),
            two_s * (i * k - j * r),
            two_s * (j * k + i * r),
            1 - two_s * (i * i + j * j),
        ],
        axis=-1,
    )
    return o.reshape(q.shape[:-1] + (3, 3))


def inverse_rotation(q, v):
    a = v * (2.0 * q[:, 3] ** 2 - 1.0)[:, np.newaxis]
    b = np.cross(q[:, :3], v) * (2.0 * q[:, 3])[:, np.newaxis]
    c = q[:, :3] * (2.0 * np.sum(q[:, :3] * v, axis=1, keepdims=True))
    return a - b + c


# --- matrix_from_quat -----------------------------------------------------------------


@pytest.mark.parametrize(
    "q,expected",
    [
        ([1, 0, 0, 0], np.eye(3)),
        ([2, 0, 0, 0], np.eye(3)),
        ([0, 0, 0, 1], np.diag([-1.0, -1.0, 1.0])),
        ([C45, 0, 0, S45], QUARTER_Z),
        ([-C45, 0, 0, -S45], QUARTER_Z),
    ],
)
def test_matrix_examples(q, expected):
    out = matrix_from_quat(np.array(q))
    assert out.dtype == np.float64 and out.shape == (3, 3)
    np.testing.assert_allclose(out, expected, atol=1e-15)


@pytest.mark.parametrize("shape", [(4,), (6, 4), (2, 5, 4)])
def test_matrix_shapes_formula_and_scipy(shape):
    q = rng.standard_normal(shape) * 3.0
    out = matrix_from_quat(q)
    assert out.shape == shape[:-1] + (3, 3)
    assert bits_equal(out, closed_form(q))
    ref = Rotation.from_quat(q.reshape(-1, 4), scalar_first=True).as_matrix()
    np.testing.assert_allclose(out.reshape(-1, 3, 3), ref, atol=1e-14)


@pytest.mark.parametrize("dtype,out_dtype", [(np.float32, np.float32), (np.int64, np.float64)])
def test_matrix_element_types(dtype, out_dtype):
    assert matrix_from_quat(np.array([1, 0, 0, 0], dtype)).dtype == out_dtype


def test_matrix_of_zero_quaternion_warns_and_gives_nan():
    out, seen = caught(matrix_from_quat, np.zeros(4))
    expected, expected_seen = caught(closed_form, np.zeros(4))
    assert np.isnan(out).all() and out.shape == (3, 3)
    assert seen == expected_seen
    assert [msg for _, msg in seen][:1] == ["divide by zero encountered in divide"]


@pytest.mark.parametrize(
    "arg,exc",
    [([1.0, 0, 0, 0], AttributeError), (np.ones(5), ValueError), (np.ones(8), ValueError)],
)
def test_matrix_numpy_errors(arg, exc):
    with pytest.raises(exc):
        matrix_from_quat(arg)


# --- matrix_from_quat_r ---------------------------------------------------------------


def test_matrix_r_examples():
    np.testing.assert_array_equal(matrix_from_quat_r([0, 0, 0, 1]), np.eye(3))
    np.testing.assert_allclose(
        matrix_from_quat_r(np.array([0, 0, S45, C45])),
        matrix_from_quat(np.array([C45, 0, 0, S45])),
        atol=1e-15,
    )
    q = rng.standard_normal((5, 4))
    assert bits_equal(matrix_from_quat_r(q), Rotation.from_quat(q).as_matrix())


@pytest.mark.parametrize("q", [[0, 0, 0, 0], [1, 0, 0], np.ones((2, 3))])
def test_matrix_r_scipy_errors(q):
    with pytest.raises(ValueError):
        matrix_from_quat_r(q)


# --- world_to_body_vel ----------------------------------------------------------------


@pytest.mark.parametrize("quat", [[C45, 0, 0, S45], (C45, 0, 0, S45), np.array([C45, 0, 0, S45])])
def test_body_velocity_quarter_turn(quat):
    np.testing.assert_allclose(
        world_to_body_vel(np.array([1.0, 0, 0]), quat), [0, -1, 0], atol=1e-15
    )


def test_body_velocity_identity_batch_and_scipy():
    v = rng.standard_normal((7, 3))
    np.testing.assert_array_equal(world_to_body_vel(v, [1.0, 0, 0, 0]), v)
    q = rng.standard_normal(4)
    r = Rotation.from_quat([q[1], q[2], q[3], q[0]])
    assert bits_equal(world_to_body_vel(v[0], q), r.inv().apply(v[0]))
    assert bits_equal(world_to_body_vel(v, q), r.inv().apply(v))


def test_body_velocity_errors():
    with pytest.raises(IndexError):
        world_to_body_vel(np.ones(3), [1.0, 0, 0])
    with pytest.raises(ValueError):
        world_to_body_vel(np.ones(3), [0, 0, 0, 0])


# --- quat_rotate_inverse_np -----------------------------------------------------------


@pytest.mark.parametrize(
    "q,v,expected",
    [
        ([[0, 0, 0, 1]], [[1, 2, 3]], [[1.0, 2.0, 3.0]]),
        ([[0, 0, S45, C45]], [[1.0, 0, 0]], [[0, -1.0, 0]]),
    ],
)
def test_inverse_rotation_examples(q, v, expected):
    out = quat_rotate_inverse_np(np.array(q), np.array(v))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, atol=1e-15)
    np.testing.assert_allclose(
        out[0], world_to_body_vel(np.array(v[0], float), [q[0][3], *q[0][:3]]), atol=1e-15
    )


def test_inverse_rotation_formula_and_scipy():
    q = rng.standard_normal((40, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    v = rng.standard_normal((40, 3))
    out = quat_rotate_inverse_np(q, v)
    assert bits_equal(out, inverse_rotation(q, v))
    np.testing.assert_allclose(out, Rotation.from_quat(q).inv().apply(v), atol=1e-14)
    assert quat_rotate_inverse_np(q.astype(np.float32), v.astype(np.float32)).dtype == np.float32


@pytest.mark.parametrize(
    "q,exc", [(np.array([0, 0, 0, 1.0]), IndexError), ([[0, 0, 0, 1.0]], TypeError)]
)
def test_inverse_rotation_errors(q, exc):
    with pytest.raises(exc):
        quat_rotate_inverse_np(q, np.ones((1, 3)))


# --- name resolution ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,call",
    [
        ("np", lambda: matrix_from_quat(np.ones(4))),
        ("np", lambda: quat_rotate_inverse_np(np.ones((1, 4)), np.ones((1, 3)))),
        ("R", lambda: matrix_from_quat_r([0, 0, 0, 1.0])),
        ("R", lambda: world_to_body_vel(np.ones(3), [1.0, 0, 0, 0])),
    ],
)
def test_missing_module_names(monkeypatch, name, call):
    monkeypatch.delattr(math_utils, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()


def test_world_to_body_vel_indexes_before_resolving_R(monkeypatch):
    # the reordered list is formed first, so a short quaternion fails on its index even
    # without R; a full one reaches the look-up of R
    monkeypatch.delattr(math_utils, "R")
    with pytest.raises(IndexError):
        world_to_body_vel(np.ones(3), [])
    with pytest.raises(NameError, match="^name 'R' is not defined$"):
        world_to_body_vel(np.ones(3), [1.0, 0.0, 0.0, 0.0])
