"""Pose resets to a new zero frame (scalar-first quaternions, SciPy underneath)."""

import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils as mu
from math_utils import (
    reset_pose,
    reset_pose_yaw_only,
    reset_pose_yaw_only_keep_rp,
    reset_quat_yaw_only_keep_rp,
)

POSE_RESETS = [reset_pose, reset_pose_yaw_only, reset_pose_yaw_only_keep_rp]


def rot(q_wxyz):
    q = np.asarray(q_wxyz, dtype=float)
    return Rotation.from_quat(q[[1, 2, 3, 0]])


def wxyz(roll=0.0, pitch=0.0, yaw=0.0):
    x, y, z, w = Rotation.from_euler("xyz", [roll, pitch, yaw]).as_quat()
    return np.array([w, x, y, z])


def heading(q_wxyz):
    m = rot(q_wxyz).as_matrix()
    return math.atan2(m[1, 0], m[0, 0])


def rz(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def random_case(rng):
    q = rng.normal(size=(2, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return rng.normal(size=3) * 5, q[0], rng.normal(size=3) * 5, q[1]


def same_rotation(q1_wxyz, q2_wxyz):
    return np.allclose(rot(q1_wxyz).as_matrix(), rot(q2_wxyz).as_matrix(), atol=1e-12)


def test_reset_pose_matches_matrix_formula():
    rng = np.random.default_rng(10)
    for _ in range(200):
        p, q, p0, q0 = random_case(rng)
        p_new, q_new = reset_pose(p, q, p0, q0)
        m0, m = rot(q0).as_matrix(), rot(q).as_matrix()
        np.testing.assert_allclose(p_new, m0.T @ (p - p0), rtol=0, atol=1e-12)
        np.testing.assert_allclose(rot(q_new).as_matrix(), m0.T @ m, rtol=0, atol=1e-12)
        # the sign is the library's composition, reordered to scalar-first
        x, y, z, w = (rot(q0).inv() * rot(q)).as_quat()
        np.testing.assert_allclose(q_new, [w, x, y, z], rtol=0, atol=1e-15)


def test_yaw_only_resets_match_hand_formulas():
    rng = np.random.default_rng(11)
    for _ in range(200):
        p, q, p0, q0 = random_case(rng)
        dyaw = heading(q) - heading(q0)
        p_xy = rz(-heading(q0)) @ (p - p0)

        p_new, q_new = reset_pose_yaw_only(p, q, p0, q0)
        np.testing.assert_allclose(p_new, p_xy, rtol=0, atol=1e-12)
        np.testing.assert_allclose(
            q_new, [math.cos(dyaw / 2), 0, 0, math.sin(dyaw / 2)], atol=1e-12
        )

        roll, pitch, _ = rot(q).as_euler("xyz")
        m_ref = (
            rz(dyaw)
            @ Rotation.from_euler("y", pitch).as_matrix()
            @ Rotation.from_euler("x", roll).as_matrix()
        )
        p_new, q_new = reset_pose_yaw_only_keep_rp(p, q, p0, q0)
        np.testing.assert_allclose(p_new, [p_xy[0], p_xy[1], p[2]], rtol=0, atol=1e-12)
        np.testing.assert_allclose(rot(q_new).as_matrix(), m_ref, rtol=0, atol=1e-12)
        assert reset_quat_yaw_only_keep_rp(q, q0).tolist() == q_new.tolist()


@pytest.mark.parametrize("fn", POSE_RESETS)
def test_result_types(fn):
    p_new, q_new = out = fn(
        np.array([1.0, 2.0, 3.0]), [1.0, 0.0, 0.0, 0.0], np.zeros(3), (0.9, 0.1, 0.2, 0.3)
    )
    assert type(out) is tuple
    for a, shape in ((p_new, (3,)), (q_new, (4,))):
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == shape
    q = reset_quat_yaw_only_keep_rp([1.0, 0.0, 0.0, 0.0], [0.9, 0.1, 0.2, 0.3])
    assert type(q) is np.ndarray and q.dtype == np.float64 and q.shape == (4,)


def test_same_pose_gives_zero_frame():
    p, q = np.array([0.4, -1.2, 0.8]), wxyz(0.3, -0.2, 1.1)
    for fn in (reset_pose, reset_pose_yaw_only):
        p_new, q_new = fn(p, q, p, q)
        np.testing.assert_allclose(p_new, 0.0, atol=1e-15)
        np.testing.assert_allclose(q_new[1:], 0.0, atol=1e-15)
        assert abs(abs(q_new[0]) - 1.0) <= 1e-15
    p_new, q_new = reset_pose_yaw_only_keep_rp(p, q, p, q)
    np.testing.assert_allclose(p_new, [0.0, 0.0, 0.8], atol=1e-15)
    assert same_rotation(q_new, wxyz(0.3, -0.2, 0.0))
    assert reset_quat_yaw_only_keep_rp(q, q).tolist() == q_new.tolist()


def test_identity_offset_keeps_the_pose():
    p, q = np.array([1, 2, 3]), wxyz(0.3, -0.2, 1.1)
    p_new, q_new = reset_pose(p, q, np.zeros(3, dtype=int), [1, 0, 0, 0])
    assert p_new.dtype == np.float64 and p_new.tolist() == [1.0, 2.0, 3.0]
    assert same_rotation(q_new, q)


def test_yaw_only_drops_roll_and_pitch():
    _, q_new = reset_pose_yaw_only(
        np.zeros(3), wxyz(0.5, -0.4, 0.3), np.zeros(3), wxyz(0.0, 0.0, 0.1)
    )
    assert q_new[1] == 0.0 and q_new[2] == 0.0
    np.testing.assert_allclose(q_new, [math.cos(0.1), 0, 0, math.sin(0.1)], atol=1e-15)


@pytest.mark.parametrize(
    "fn,expected",
    [(reset_pose_yaw_only_keep_rp, [0.0, 0.0, 5.0]), (reset_pose_yaw_only, [0.0, 0.0, 2.0])],
)
def test_height_of_yaw_resets(fn, expected):
    p_new, _ = fn(
        np.array([1.0, 2.0, 5.0]),
        wxyz(0.2, 0.1, 0.7),
        np.array([1.0, 2.0, 3.0]),
        wxyz(-0.3, 0.4, 2.0),
    )
    np.testing.assert_allclose(p_new, expected, atol=1e-15)


def test_heading_difference_is_not_wrapped():
    q0, q = wxyz(yaw=math.radians(170)), wxyz(yaw=math.radians(-170))
    yaw_new = math.radians(-340)
    _, q_new = reset_pose_yaw_only(np.zeros(3), q, np.zeros(3), q0)
    # cos(-170 degrees) < 0: the library's rotation by -340 degrees, not by +20 degrees
    np.testing.assert_allclose(
        q_new, [math.cos(yaw_new / 2), 0, 0, math.sin(yaw_new / 2)], atol=1e-14
    )
    assert q_new[0] < 0
    assert same_rotation(q_new, wxyz(yaw=math.radians(20)))
    q_keep = reset_quat_yaw_only_keep_rp(q, q0)
    np.testing.assert_allclose(q_keep, q_new, atol=1e-14)


def test_quaternions_are_read_scalar_first():
    # [0, 0, 0, 1] is w = 0, z = 1: a half turn about z
    p_new, q_new = reset_pose(
        np.array([1.0, 0.0, 0.0]), [1.0, 0.0, 0.0, 0.0], np.zeros(3), [0.0, 0.0, 0.0, 1.0]
    )
    np.testing.assert_allclose(p_new, [-1.0, 0.0, 0.0], atol=1e-15)
    assert same_rotation(q_new, [0.0, 0.0, 0.0, 1.0])


@pytest.mark.parametrize("kind", [list, np.array])
def test_arguments_are_not_changed(kind):
    args = [
        np.array([1.0, 2.0, 3.0]),
        kind([0.9, 0.1, 0.2, 0.3]),
        np.array([0.5, 0.5, 0.5]),
        kind([0.8, 0.0, 0.1, -0.3]),
    ]
    before = [list(a) for a in args]
    results = [fn(*args) for fn in POSE_RESETS] + [reset_quat_yaw_only_keep_rp(args[1], args[3])]
    assert [list(a) for a in args] == before
    for p_new, q_new in results[:3]:
        assert not any(np.shares_memory(p_new, a) for a in args if isinstance(a, np.ndarray))


def test_list_positions_need_an_array_on_one_side():
    q = [1.0, 0.0, 0.0, 0.0]
    for fn in POSE_RESETS:
        with pytest.raises(TypeError):
            fn([1.0, 2.0, 3.0], q, [0.0, 0.0, 0.0], q)
        p_new, _ = fn([1.0, 2.0, 3.0], q, np.zeros(3), q)
        assert p_new.tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "q_odom,q_offset,exc,message",
    [
        (
            [1.0, 0.0, 0.0],
            [1.0, 0.0, 0.0, 0.0, 0.0],
            ValueError,
            r"^not enough values to unpack \(expected 4, got 3\)$",
        ),
        (
            [1.0, 0.0, 0.0, 0.0],
            [1.0, 0.0, 0.0, 0.0, 0.0],
            ValueError,
            r"^too many values to unpack \(expected 4\)$",
        ),
        (1.0, [1.0, 0.0, 0.0, 0.0], TypeError, r"^cannot unpack non-iterable float object$"),
        ([0.0, 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0], ValueError, "zero norm"),
        ([1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0], ValueError, "zero norm"),
    ],
)
def test_quaternion_errors(q_odom, q_offset, exc, message):
    p = np.zeros(3)
    for fn in POSE_RESETS:
        with pytest.raises(exc, match=message):
            fn(p, q_odom, p, q_offset)
    with pytest.raises(exc, match=message):
        reset_quat_yaw_only_keep_rp(q_odom, q_offset)


def test_stacked_quaternions_fail_in_three_value_unpacking():
    q = np.tile([1.0, 0.0, 0.0, 0.0], (4, 1))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        reset_quat_yaw_only_keep_rp(q, q)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        reset_pose_yaw_only_keep_rp(np.zeros(3), q, np.zeros(3), q)


@pytest.mark.parametrize("which", ["odom", "offset"])
def test_gimbal_lock_warns_in_yaw_resets(which):
    locked, plain = [math.sqrt(0.5), 0.0, math.sqrt(0.5), 0.0], [1.0, 0.0, 0.0, 0.0]
    q_odom, q_offset = (locked, plain) if which == "odom" else (plain, locked)
    p = np.zeros(3)
    for call in (
        lambda: reset_pose_yaw_only(p, q_odom, p, q_offset),
        lambda: reset_pose_yaw_only_keep_rp(p, q_odom, p, q_offset),
        lambda: reset_quat_yaw_only_keep_rp(q_odom, q_offset),
    ):
        with pytest.warns(UserWarning, match="Gimbal lock detected"):
            call()


def test_converters_and_rotation_class_resolved_at_each_call(monkeypatch):
    calls = []
    to_xyzw, to_wxyz = mu.wxyz_to_xyzw, mu.xyzw_to_wxyz

    def spy(name, real):
        def f(q):
            calls.append((name, list(q)))
            return real(q)

        return f

    monkeypatch.setattr(mu, "wxyz_to_xyzw", spy("to_xyzw", to_xyzw))
    monkeypatch.setattr(mu, "xyzw_to_wxyz", spy("to_wxyz", to_wxyz))
    q, q0 = [0.9, 0.1, 0.2, 0.3], [0.8, 0.0, 0.1, -0.3]
    for fn in POSE_RESETS:
        calls.clear()
        fn(np.zeros(3), q, np.zeros(3), q0)
        assert [c[0] for c in calls] == ["to_xyzw", "to_xyzw", "to_wxyz"]
        assert calls[0][1] == q and calls[1][1] == q0
    monkeypatch.delattr(mu, "R")
    for fn in POSE_RESETS:
        with pytest.raises(NameError, match=r"^name 'R' is not defined$"):
            fn(np.zeros(3), q, np.zeros(3), q0)
