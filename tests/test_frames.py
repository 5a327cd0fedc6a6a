"""Frame subtraction (both component orders) and the pelvis-to-torso conversions."""

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils
from helpers import bits_equal
from math_utils import (
    pelvis_to_torso_pose,
    pelvis_to_torso_quat,
    quat_apply,
    quat_inv,
    quat_mul,
    subtract_frame_transforms,
    subtract_frame_transforms_r,
)

C45, S45 = np.cos(np.pi / 4), np.sin(np.pi / 4)
rng = np.random.default_rng(13)


def unit(shape):
    q = rng.standard_normal(shape)
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


FRAME_CASES = [
    # t01, q01 (scalar-first), t02, q02 (scalar-first), expected t12, expected q12
    ([1.0, 2, 3], [1.0, 0, 0, 0], None, None, [-1.0, -2, -3], [1.0, 0, 0, 0]),
    ([1.0, 2, 3], [C45, 0, 0, S45], [1.0, 2, 3], [C45, 0, 0, S45], [0.0, 0, 0], [1.0, 0, 0, 0]),
    ([0.0, 0, 0], [C45, 0, 0, S45], [1.0, 0, 0], None, [0.0, -1, 0], [C45, 0, 0, -S45]),
    ([0.0, 1, 0], [C45, 0, 0, S45], None, [1.0, 0, 0, 0], [-1.0, 0, 0], [C45, 0, 0, -S45]),
]


@pytest.mark.parametrize("t01,q01,t02,q02,t12,q12", FRAME_CASES)
def test_subtract_examples_both_orders(t01, q01, t02, q02, t12, q12):
    arr = lambda x: None if x is None else np.array(x)
    xyzw = lambda q: None if q is None else np.array([q[1], q[2], q[3], q[0]])
    out_t, out_q = subtract_frame_transforms(arr(t01), arr(q01), arr(t02), arr(q02))
    np.testing.assert_allclose(out_t, t12, atol=1e-15)
    np.testing.assert_allclose(out_q, q12, atol=1e-15)
    r_t, r_q = subtract_frame_transforms_r(arr(t01), xyzw(q01), arr(t02), xyzw(q02))
    np.testing.assert_allclose(r_t, t12, atol=1e-15)
    assert Rotation.from_quat(r_q).approx_equal(Rotation.from_quat(xyzw(q12)), atol=1e-15)


def test_subtract_is_built_from_the_quaternion_functions():
    t01, q01 = rng.standard_normal((8, 3)), rng.standard_normal((8, 4))
    t02, q02 = rng.standard_normal((8, 3)), rng.standard_normal((8, 4))
    q10 = quat_inv(q01)
    t12, q12 = subtract_frame_transforms(t01, q01, t02, q02)
    assert bits_equal(q12, quat_mul(q10, q02))
    assert bits_equal(t12, quat_apply(q10, t02 - t01))
    t12, q12 = subtract_frame_transforms(t01, q01)
    assert bits_equal(q12, q10) and bits_equal(t12, quat_apply(q10, -t01))


def test_subtract_batches_and_scipy_agree():
    t01, q01, t02, q02 = (
        rng.standard_normal((6, 3)),
        unit((6, 4)),
        rng.standard_normal((6, 3)),
        unit((6, 4)),
    )
    t12, q12 = subtract_frame_transforms(t01, q01, t02, q02)
    r_t, r_q = subtract_frame_transforms_r(t01, q01[:, [1, 2, 3, 0]], t02, q02[:, [1, 2, 3, 0]])
    assert t12.shape == r_t.shape == (6, 3) and q12.shape == r_q.shape == (6, 4)
    np.testing.assert_allclose(t12, r_t, atol=1e-14)
    assert np.all(
        Rotation.from_quat(q12, scalar_first=True).approx_equal(Rotation.from_quat(r_q), atol=1e-14)
    )
    ref = Rotation.from_quat(q01[:, [1, 2, 3, 0]]).inv()
    assert bits_equal(r_t, ref.apply(t02 - t01))
    assert bits_equal(r_q, (ref * Rotation.from_quat(q02[:, [1, 2, 3, 0]])).as_quat())


def test_subtract_shape_rules():
    q = np.array([1.0, 0, 0, 0])
    with pytest.raises(
        ValueError, match=r"^Expected input quaternion shape mismatch: \(4,\) != \(1, 4\)$"
    ):
        subtract_frame_transforms(np.zeros(3), q, None, q[None])
    _, q12 = subtract_frame_transforms_r(np.zeros(3), [0, 0, 0, 1.0], None, [[0, 0, 0, 1.0]])
    assert q12.shape == (1, 4)
    for fn in (subtract_frame_transforms, subtract_frame_transforms_r):
        with pytest.raises(TypeError):
            fn([1.0, 2.0, 3.0], [0.0, 0, 0, 1])
        with pytest.raises(TypeError):
            fn([1.0, 2.0, 3.0], [0.0, 0, 0, 1], [1.0, 2.0, 3.0])


def test_subtract_orientation_errors_come_first():
    # A bad q02 fails before the positions (here unusable lists) are touched.
    with pytest.raises(ValueError, match="shape mismatch"):
        subtract_frame_transforms([1.0], [1.0, 0, 0, 0], [2.0], [[1.0, 0, 0, 0]])
    with pytest.raises(ValueError):
        subtract_frame_transforms_r([1.0], [0, 0, 0, 1.0], [2.0], [0, 0, 0, 0])


def test_subtract_without_q02_returns_the_inverse_itself(monkeypatch):
    sentinel = np.array([1.0, 0, 0, 0])
    monkeypatch.setattr(math_utils, "quat_inv", lambda q: sentinel)
    _, q12 = subtract_frame_transforms(np.zeros(3), np.ones(4))
    assert q12 is sentinel


def test_subtract_looks_up_each_function_when_needed(monkeypatch):
    seen = []
    monkeypatch.setattr(math_utils, "quat_mul", lambda a, b: seen.append("mul") or a)
    monkeypatch.delattr(math_utils, "quat_apply")
    with pytest.raises(NameError, match="^name 'quat_apply' is not defined$"):
        subtract_frame_transforms(np.zeros(3), np.ones(4), None, np.ones(4))
    assert seen == ["mul"]
    monkeypatch.delattr(math_utils, "quat_inv")
    with pytest.raises(NameError, match="^name 'quat_inv' is not defined$"):
        subtract_frame_transforms(np.zeros(3), np.ones(4))
    monkeypatch.delattr(math_utils, "R")
    with pytest.raises(NameError, match="^name 'R' is not defined$"):
        subtract_frame_transforms_r(np.zeros(3), np.ones(4))


# --- pelvis to torso ------------------------------------------------------------------


@pytest.mark.parametrize(
    "imu,angle,expected",
    [
        ([1.0, 0, 0, 0], 0.0, [1.0, 0, 0, 0]),
        ((1.0, 0, 0, 0), np.pi / 2, [np.cos(np.pi / 4), 0, np.sin(np.pi / 4), 0]),
        (np.array([1.0, 0, 0, 0]), np.pi / 2, [np.cos(np.pi / 4), 0, np.sin(np.pi / 4), 0]),
    ],
)
def test_torso_quat_examples(imu, angle, expected):
    out = pelvis_to_torso_quat(imu, angle)
    assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == (4,)
    np.testing.assert_allclose(out, expected, atol=1e-15)


def test_torso_quat_matches_scipy():
    for _ in range(20):
        q, angle = rng.standard_normal(4) * 2.0, rng.uniform(-3, 3)
        ref = (Rotation.from_quat(q[[1, 2, 3, 0]]) * Rotation.from_euler("y", angle)).as_quat()
        assert bits_equal(pelvis_to_torso_quat(q, angle), ref[[3, 0, 1, 2]])


@pytest.mark.parametrize("fn", [pelvis_to_torso_quat, pelvis_to_torso_pose])
def test_torso_errors(fn):
    args = (
        (lambda q: (q, 0.1))
        if fn is pelvis_to_torso_quat
        else (lambda q: (np.zeros(3), q, 0.1, [0.0, 0, 0.1]))
    )
    with pytest.raises(IndexError):
        fn(*args([1.0, 0, 0]))
    with pytest.raises(ValueError):
        fn(*args([0.0, 0, 0, 0]))


@pytest.mark.parametrize("angle", [0.0, 0.7, -2.0])
def test_torso_pose_identity_pelvis(angle):
    pos, q = pelvis_to_torso_pose(np.array([1.0, 2.0, 3.0]), [1.0, 0, 0, 0], angle, [0.0, 0.0, 0.1])
    np.testing.assert_allclose(pos, [1.0, 2.0, 3.1], atol=1e-15)
    assert type(q) is list and len(q) == 4 and all(type(c) is np.float64 for c in q)
    if angle == 0.0:
        assert q == [1.0, 0.0, 0.0, 0.0]


def test_torso_pose_turned_pelvis_and_quat_agreement():
    pos, _ = pelvis_to_torso_pose([1.0, 1.0, 1.0], (C45, 0, 0, S45), 0.4, np.array([0.1, 0, 0]))
    assert type(pos) is np.ndarray and pos.shape == (3,)
    np.testing.assert_allclose(pos, [1.0, 1.1, 1.0], atol=1e-15)
    for _ in range(20):
        q, angle = unit(4), rng.uniform(-3, 3)
        _, q_pose = pelvis_to_torso_pose(np.zeros(3), q, angle, [0.0, 0, 0])
        q_quat = pelvis_to_torso_quat(q, angle)
        assert (
            min(np.abs(np.array(q_pose) - q_quat).max(), np.abs(np.array(q_pose) + q_quat).max())
            < 1e-14
        )


def test_torso_pose_matches_scipy():
    for _ in range(20):
        q, angle, p, off = (
            rng.standard_normal(4),
            rng.uniform(-3, 3),
            rng.standard_normal(3),
            rng.standard_normal(3),
        )
        m = Rotation.from_quat(q[[1, 2, 3, 0]]).as_matrix()
        ref = Rotation.from_matrix(m @ Rotation.from_euler("y", angle).as_matrix()).as_quat()
        pos, q_out = pelvis_to_torso_pose(p, q, angle, off)
        assert bits_equal(pos, p + m @ off)
        assert bits_equal(np.array(q_out), ref[[3, 0, 1, 2]])
