"""Euler angles from quaternions: quatToEuler (NumPy formulas), imu_quat_to_euler (SciPy),
euler_from_quaternion (PyTorch)."""

import math

import numpy as np
import pytest
import torch
from scipy.spatial.transform import Rotation

import math_utils as mu
from math_utils import euler_from_quaternion, imu_quat_to_euler, quatToEuler

C = math.sqrt(0.5)
PI = math.pi


def random_wxyz(n, seed):
    q = np.random.default_rng(seed).normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def scipy_euler(q_wxyz):
    """Reference angles straight from SciPy (scalar-last input)."""
    q = np.asarray(q_wxyz, dtype=float)
    return Rotation.from_quat(q[[1, 2, 3, 0]]).as_euler("xyz")


def away_from_gimbal_lock(q_wxyz):
    q = np.asarray(q_wxyz)
    sinp = 2 * (q[..., 0] * q[..., 2] - q[..., 3] * q[..., 1])
    return np.abs(sinp) < 0.999


# ---------------------------------------------------------------------------
# quatToEuler


@pytest.mark.parametrize(
    "quat,expected",
    [
        ([1, 0, 0, 0], [0.0, 0.0, 0.0]),
        ([C, 0.0, 0.0, C], [0.0, 0.0, PI / 2]),  # heading +90 degrees
        ([C, C, 0.0, 0.0], [PI / 2, 0.0, 0.0]),
        ([0.0, 1.0, 0.0, 0.0], [PI, 0.0, 0.0]),
        # sinp one ulp above 1: saturated; 1 - 2 * (c * c) is just below 0, so roll and yaw read pi
        ([C, 0.0, C, 0.0], [PI, PI / 2, PI]),
        ([1.0, 0.0, -0.5, 0.0], [0.0, -PI / 2, 0.0]),  # sinp exactly -1
        ([2.0, 0.0, 2.0, 0.0], [PI, PI / 2, PI]),  # far outside: still saturated
        ([2.0, 1.0, 0.0, 0.0], [math.atan2(4.0, -1.0), 0.0, 0.0]),  # not normalised
    ],
)
def test_quatToEuler_values(quat, expected):
    out = quatToEuler(quat)
    assert type(out) is np.ndarray and out.dtype == np.float64 and out.shape == (3,)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-15)


def test_quatToEuler_saturates_to_exactly_half_pi():
    # c * c is slightly above 0.5, so arcsin would give NaN without the saturation
    assert 2 * (C * C - 0.0) > 1
    assert quatToEuler([C, 0.0, C, 0.0])[1] == np.pi / 2
    assert quatToEuler([1.0, 0.0, -0.5, 0.0])[1] == -np.pi / 2
    assert quatToEuler([C, 0.0, -C, 0.0])[1] == -np.pi / 2


def test_quatToEuler_matches_scipy_on_random_rotations():
    q = random_wxyz(500, seed=1)
    q = q[away_from_gimbal_lock(q)]
    out = np.array([quatToEuler(row) for row in q])
    ref = np.array([scipy_euler(row) for row in q])
    np.testing.assert_allclose(out, ref, rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "make",
    [
        list,
        tuple,
        np.array,
        lambda q: np.array(q + [99.0]),  # entries after the fourth are not read
        lambda q: np.array([[v, 0.0] for v in q])[:, 0],  # strided view
    ],
    ids=["list", "tuple", "array", "longer", "strided"],
)
def test_quatToEuler_accepts_any_indexable(make):
    q = [0.9, 0.1, -0.2, 0.3]
    assert quatToEuler(make(q)).tolist() == quatToEuler(np.array(q)).tolist()


def test_quatToEuler_float32_input_computes_in_float32():
    q32 = np.array([0.9, 0.1, -0.2, 0.3], dtype=np.float32)
    out = quatToEuler(q32)
    assert out.dtype == np.float64
    w, x, y, z = (np.float32(v) for v in q32)
    assert out[0] == np.arctan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    assert out[0] != quatToEuler(q32.astype(np.float64))[0]


def test_quatToEuler_returns_a_new_array_each_call():
    q = np.array([1.0, 0.0, 0.0, 0.0])
    a, b = quatToEuler(q), quatToEuler(q)
    assert a is not b and not np.shares_memory(a, b) and not np.shares_memory(a, q)


@pytest.mark.parametrize(
    "arg,exc",
    [
        ([1.0, 0.0, 0.0], IndexError),
        (np.zeros((2, 4)), IndexError),
        (np.ones((4, 4)), ValueError),  # first store of a row into eulerVec
        (1.0, TypeError),
    ],
)
def test_quatToEuler_errors(arg, exc):
    with pytest.raises(exc):
        quatToEuler(arg)


def test_quatToEuler_needs_np(monkeypatch):
    monkeypatch.delattr(mu, "np")
    with pytest.raises(NameError, match=r"^name 'np' is not defined$"):
        quatToEuler([1.0, 0.0, 0.0, 0.0])


# ---------------------------------------------------------------------------
# imu_quat_to_euler


@pytest.mark.parametrize(
    "quat,expected",
    [
        ([1, 0, 0, 0], (0.0, 0.0, 0.0)),
        ([C, 0.0, 0.0, C], (0.0, 0.0, PI / 2)),
        ([C, C, 0.0, 0.0], (PI / 2, 0.0, 0.0)),
        ((2.0, 0.0, 0.0, 2.0), (0.0, 0.0, PI / 2)),  # normalised by the library
    ],
)
def test_imu_quat_to_euler_values(quat, expected):
    out = imu_quat_to_euler(quat)
    assert type(out) is tuple and len(out) == 3
    assert all(type(v) is np.float64 for v in out)
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-15)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_imu_quat_to_euler_matches_scipy(dtype):
    q = random_wxyz(500, seed=2).astype(dtype)
    q = q[away_from_gimbal_lock(q)]
    out = np.array([imu_quat_to_euler(row) for row in q])
    ref = np.array([scipy_euler(row) for row in q])
    np.testing.assert_array_max_ulp(out, ref, maxulp=4)


def test_imu_quat_to_euler_reads_scalar_first():
    # [0, 0, 0, 1] is w = 0, z = 1: a half turn about z, not the identity
    np.testing.assert_allclose(imu_quat_to_euler([0.0, 0.0, 0.0, 1.0]), (0.0, 0.0, PI), atol=1e-15)


@pytest.mark.parametrize(
    "arg,exc,message",
    [
        ([1.0, 0.0, 0.0], ValueError, "^四元数必须为长度4的数组 \\[w, x, y, z\\]$"),
        ([1.0, 0.0, 0.0, 0.0, 0.0], ValueError, "^四元数必须为长度4的数组"),
        (np.zeros(3), ValueError, "^四元数必须为长度4的数组"),
        (1.0, IndexError, "tuple index out of range"),
        (np.zeros((4, 3)), ValueError, "Expected `quat` to have shape"),
        (np.eye(4), ValueError, r"^too many values to unpack \(expected 3\)$"),
        ([0.0, 0.0, 0.0, 0.0], ValueError, "zero norm"),
    ],
)
def test_imu_quat_to_euler_errors(arg, exc, message):
    with pytest.raises(exc, match=message):
        imu_quat_to_euler(arg)


def test_imu_quat_to_euler_warns_at_gimbal_lock():
    with pytest.warns(UserWarning, match="Gimbal lock detected"):
        roll, pitch, yaw = imu_quat_to_euler([C, 0.0, C, 0.0])
    assert pitch == pytest.approx(PI / 2)


class _FakeRotation:
    def __init__(self, angles):
        self.angles = angles

    def from_quat(self, q):
        self.q = q
        return self

    def as_euler(self, seq):
        assert seq == "xyz"
        return self.angles


@pytest.mark.parametrize(
    "angles,exc,message",
    [
        ([1.0, 2.0], ValueError, r"^not enough values to unpack \(expected 3, got 2\)$"),
        ([1.0, 2.0, 3.0, 4.0], ValueError, r"^too many values to unpack \(expected 3\)$"),
        (1.0, TypeError, r"^cannot unpack non-iterable float object$"),
    ],
)
def test_imu_quat_to_euler_unpacks_three_values(monkeypatch, angles, exc, message):
    monkeypatch.setattr(mu, "R", _FakeRotation(angles))
    with pytest.raises(exc, match=message):
        imu_quat_to_euler([1.0, 2.0, 3.0, 4.0])


def test_imu_quat_to_euler_reorders_by_index_and_uses_module_R(monkeypatch):
    fake = _FakeRotation((1, 2, 3))
    monkeypatch.setattr(mu, "R", fake)
    assert imu_quat_to_euler([1.0, 2.0, 3.0, 4.0]) == (1, 2, 3)
    assert type(fake.q) is np.ndarray and fake.q.tolist() == [2.0, 3.0, 4.0, 1.0]


@pytest.mark.parametrize("name", ["np", "R"])
def test_imu_quat_to_euler_needs_module_names(monkeypatch, name):
    monkeypatch.delattr(mu, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        imu_quat_to_euler([1.0, 0.0, 0.0, 0.0])


# ---------------------------------------------------------------------------
# euler_from_quaternion


@pytest.mark.parametrize(
    "row,expected",
    [
        ([0.0, 0.0, 0.0, 1.0], (0.0, 0.0, 0.0)),
        ([1.0, 0.0, 0.0, 0.0], (PI, 0.0, 0.0)),  # scalar-last: a half turn about x
        ([0.0, 0.0, C, C], (0.0, 0.0, PI / 2)),
        ([0.0, C, 0.0, C], (PI, PI / 2, PI)),  # t2 clipped to 1
    ],
)
def test_euler_from_quaternion_values(row, expected):
    out = euler_from_quaternion(torch.tensor([row], dtype=torch.float64))
    assert type(out) is tuple and len(out) == 3
    for t, e in zip(out, expected):
        assert isinstance(t, torch.Tensor) and t.shape == (1,) and t.dtype == torch.float64
        assert abs(t.item() - e) <= 1e-15


def test_euler_from_quaternion_clips_pitch_term():
    q = torch.tensor([[0.0, C, 0.0, C], [0.0, -C, 0.0, C]], dtype=torch.float64)
    assert 2.0 * (C * C) > 1.0
    assert euler_from_quaternion(q)[1].tolist() == [PI / 2, -PI / 2]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_euler_from_quaternion_batch_matches_scipy(dtype):
    q = random_wxyz(1000, seed=3)
    q = q[away_from_gimbal_lock(q)]
    xyzw = torch.tensor(q[:, [1, 2, 3, 0]], dtype=dtype)
    out = euler_from_quaternion(xyzw)
    assert all(t.dtype == dtype and t.shape == (len(q),) for t in out)
    ref = Rotation.from_quat(q[:, [1, 2, 3, 0]]).as_euler("xyz")
    tol = 1e-4 if dtype == torch.float32 else 1e-9
    np.testing.assert_allclose(torch.stack(out, dim=1).double().numpy(), ref, rtol=0, atol=tol)


def test_euler_from_quaternion_ignores_extra_columns():
    q = torch.tensor([[0.1, 0.2, 0.3, 0.9, 123.0]], dtype=torch.float64)
    for a, b in zip(euler_from_quaternion(q), euler_from_quaternion(q[:, :4])):
        assert torch.equal(a, b)


@pytest.mark.parametrize(
    "arg,exc",
    [
        (np.array([[0.0, 0.0, 0.0, 1.0]]), TypeError),  # rejected by torch.atan2
        (torch.tensor([0.0, 0.0, 0.0, 1.0]), IndexError),
    ],
)
def test_euler_from_quaternion_errors(arg, exc):
    with pytest.raises(exc):
        euler_from_quaternion(arg)


def test_euler_from_quaternion_resolves_torch_at_call(monkeypatch):
    monkeypatch.delattr(mu, "torch")
    with pytest.raises(NameError, match=r"^name 'torch' is not defined$"):
        euler_from_quaternion(torch.zeros((1, 4)))
