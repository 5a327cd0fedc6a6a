"""Native against generic path for the Euler conversions, the pose resets and the
component-order converters: same results bit for bit, same result types, same exceptions
and warnings."""

import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils as mu
from helpers import differential

SPECIAL = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    math.nan,
    -math.nan,
    math.inf,
    -math.inf,
    5e-324,
    1e-310,
    1e-300,
    1e-200,
    1e-51,
    1e-50,
    1e50,
    1e51,
    1e154,
    1e200,
    1e300,
    1.7e308,
]


# ---------------------------------------------------------------------------
# inputs


def rng(seed):
    return np.random.default_rng(seed)


def random_quats(n, seed):
    g = rng(seed)
    q = g.normal(size=(n, 4))
    scale = 10.0 ** g.integers(-60, 61, size=(n, 1)).astype(float)
    q[: n // 2] /= np.linalg.norm(q[: n // 2], axis=1, keepdims=True)  # unit half
    q[n // 2 :] *= scale[n // 2 :]  # any magnitude, also beyond the tame range
    return list(q)


def special_quats(seed):
    g = rng(seed)
    out = []
    for v in SPECIAL:
        for i in range(4):
            q = g.normal(size=4)
            q[i] = v
            out.append(q)
    out += [
        np.array(q, dtype=float)
        for q in (
            [0, 0, 0, 0],
            [-0.0, 0, -0.0, 0],
            [1, -0.0, 0.0, -0.0],
            [-1.0, 0, 0, 0],
            [0, 0, 0, -1.0],
            [1e-50, 0, 0, 0],
        )
    ]
    return out


def gimbal_quats(seed):
    """Pitch near +-90 degrees: inside, at and just outside SciPy's singular band."""
    g = rng(seed)
    out = []
    for sign in (1, -1):
        for delta in (0.0, 1e-12, 1e-9, 5e-8, 1e-7, 1.5e-7, 1e-6, 2e-6, 1e-5, 1e-3):
            for _ in range(3):
                roll, yaw = g.uniform(-math.pi, math.pi, size=2)
                x, y, z, w = Rotation.from_euler(
                    "xyz", [roll, sign * (math.pi / 2 - delta), yaw]
                ).as_quat()
                out.append(np.array([w, x, y, z]))
    c = math.sqrt(0.5)
    out += [
        np.array([c, 0.0, c, 0.0]),
        np.array([c, 0.0, -c, 0.0]),
        np.array([1.0, 0.0, -0.5, 0.0]),
    ]
    # sinp of quatToEuler one ulp either side of 1
    for s in (np.nextafter(0.5, 0), 0.5, np.nextafter(0.5, 1)):
        out.append(np.array([1.0, 0.0, s, 0.0]))
    return out


def containers(q):
    """The same quaternion as other containers, most of which take the generic path."""
    sub = type("Sub", (np.ndarray,), {})
    return [
        list(map(float, q)),
        tuple(map(float, q)),
        np.array([q, q]).T[:, 0],  # strided view
        np.asarray(q, dtype=np.float32),
        [int(v) if math.isfinite(v) else 0 for v in q],
        np.asarray(q).view(sub),
        np.asarray(q).astype(">f8"),
        np.append(q, 7.0),
        np.asarray(q)[:3],
        np.asarray(q).reshape(1, 4),
        np.array([q, q, q, q]),
        list(map(float, q)) + [1.0],
        [float(q[0]), float(q[1]), float(q[2]), np.float64(q[3])],
    ]


def all_quats(seed):
    qs = random_quats(3000, seed) + special_quats(seed) + gimbal_quats(seed)
    return qs, [c for q in qs[:20] + gimbal_quats(seed)[:5] for c in containers(q)]


def positions(n, seed):
    g = rng(seed)
    p = g.normal(size=(n, 3)) * 10.0 ** g.integers(-3, 4, size=(n, 1))
    extra = [np.zeros(3), np.array([-0.0, 0.0, -0.0])]
    for v in SPECIAL:
        q = g.normal(size=3)
        q[g.integers(3)] = v
        extra.append(q)
    return list(p) + extra


# ---------------------------------------------------------------------------
# NumPy formulas and converters: bit for bit


def test_quatToEuler():
    qs, kinds = all_quats(1)
    native = differential(mu.quatToEuler, [(q,) for q in qs + kinds])
    assert sum(n[1] is None for n in native) > 3000


@pytest.mark.parametrize("fn", [mu.wxyz_to_xyzw, mu.xyzw_to_wxyz])
def test_converters(fn):
    qs, kinds = all_quats(2)
    differential(fn, [(q,) for q in qs + kinds] + [(1.0,), (np.float64(1.0),)])


def test_converter_result_is_new():
    for q in (np.array([1.0, 2.0, 3.0, 4.0]), [1.0, 2.0, 3.0, 4.0]):
        out = mu.wxyz_to_xyzw(q)
        assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
        out[:] = 0.0
        assert list(q) == [1.0, 2.0, 3.0, 4.0]


def test_quatToEuler_result_is_new():
    q = np.array([0.9, 0.1, 0.2, 0.3])
    a, b = mu.quatToEuler(q), mu.quatToEuler(q)
    assert a is not b and a.flags.owndata and a.flags.writeable and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# SciPy-backed: the same bits and warnings


def test_imu_quat_to_euler():
    qs, kinds = all_quats(3)
    native = differential(mu.imu_quat_to_euler, [(q,) for q in qs + kinds])
    assert sum(n[1] is None for n in native) > 3000
    assert any(n[2] for n in native)  # the gimbal-lock warnings were compared as well


def pose_cases(seed, n_random=2500):
    g = rng(seed)
    qs = random_quats(n_random, seed)
    ps = positions(n_random, seed)
    cases = [(ps[i], qs[i], ps[-1 - i], qs[-1 - i]) for i in range(n_random)]
    singular = special_quats(seed) + gimbal_quats(seed)
    for i, q in enumerate(singular):
        other = qs[i]
        cases.append((ps[i], q, ps[i + 1], other) if i % 2 else (ps[i], other, ps[i + 1], q))
    extra = positions(0, seed)
    for i, p in enumerate(extra):
        cases.append((p, qs[i], extra[-1 - i], qs[i + 1]))
    p = ps[0]
    cases += [(p, qs[0], p, qs[0]), (p, qs[1], p.copy(), qs[1])]  # zero displacement
    for i, q in enumerate(qs[:10]):
        for c in containers(q):
            cases.append((ps[i], c, ps[i + 1], qs[i + 1]))
            cases.append((ps[i], qs[i + 1], ps[i + 1], c))
    for other in (
        list(p),
        p.astype(np.float32),
        p.astype(int),
        p.reshape(1, 3),
        p[::-1],
        np.append(p, 1.0),
    ):
        cases.append((other, qs[0], p, qs[1]))
        cases.append((p, qs[0], other, qs[1]))
    g.shuffle(cases)
    return cases


@pytest.mark.parametrize(
    "fn", [mu.reset_pose, mu.reset_pose_yaw_only, mu.reset_pose_yaw_only_keep_rp]
)
def test_pose_resets(fn):
    cases = pose_cases(4)
    native = differential(fn, cases)
    assert sum(n[1] is None for n in native) > 2500


def test_reset_quat_yaw_only_keep_rp():
    qs, kinds = all_quats(5)
    g = rng(5)
    cases = [(q, qs[i]) for i, q in enumerate(qs[::-1])] + [(k, qs[i]) for i, k in enumerate(kinds)]
    cases += [(qs[i], k) for i, k in enumerate(kinds)]
    g.shuffle(cases)
    differential(mu.reset_quat_yaw_only_keep_rp, cases)


def test_pose_results_are_new_and_arguments_untouched():
    p, p0 = np.array([1.0, 2.0, 3.0]), np.array([0.5, -0.5, 1.0])
    q, q0 = np.array([0.9, 0.1, 0.2, 0.3]), np.array([0.8, 0.0, 0.1, -0.3])
    before = [a.copy() for a in (p, q, p0, q0)]
    for fn in (mu.reset_pose, mu.reset_pose_yaw_only, mu.reset_pose_yaw_only_keep_rp):
        p_new, q_new = fn(p, q, p0, q0)
        p_new[:] = 7.0
        q_new[:] = 7.0
    assert all((a == b).all() for a, b in zip((p, q, p0, q0), before))


def test_errstate_raise_is_honoured():
    # values far outside the tame range take the generic path, where NumPy's error state applies
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError):
            mu.quatToEuler(np.array([1e200, 1e200, 0.0, 0.0]))
        with pytest.raises(FloatingPointError):
            mu.reset_pose(
                np.array([1e308, 0.0, 0.0]),
                [1.0, 0.0, 0.0, 0.0],
                np.array([-1e308, 0.0, 0.0]),
                [1.0, 0.0, 0.0, 0.0],
            )
        # and tame values raise nothing on either path
        mu.quatToEuler(np.array([0.9, 0.1, 0.2, 0.3]))
        mu.reset_pose(
            np.array([1.0, 2.0, 3.0]), [0.9, 0.1, 0.2, 0.3], np.zeros(3), [1.0, 0.0, 0.0, 0.0]
        )


def test_native_paths_are_taken_for_plain_float64_input(monkeypatch):
    # spies on the library objects themselves leave the module's names bound, so the native
    # paths stay in force: they must not call into the libraries for tame input, and must hand
    # everything else (here: values beyond the tame range, gimbal lock) to the generic path
    calls = []

    def spy(owner, name):
        real = getattr(owner, name)
        monkeypatch.setattr(owner, name, lambda *a, **k: calls.append(name) or real(*a, **k))

    spy(np, "arctan2")
    # SciPy releases whose Rotation is a compiled, immutable type cannot be spied on: there
    # NumPy's calls and SciPy's gimbal-lock warning show the path taken
    rotation_spied = True
    try:
        spy(Rotation, "from_quat")
    except TypeError:
        rotation_spied = False
    q, q0, p, p0 = [0.9, 0.1, 0.2, 0.3], np.array([0.8, 0.0, 0.1, -0.3]), np.ones(3), np.zeros(3)
    mu.quatToEuler(np.array(q))
    mu.imu_quat_to_euler(q)
    for fn in (mu.reset_pose, mu.reset_pose_yaw_only, mu.reset_pose_yaw_only_keep_rp):
        fn(p, q, p0, q0)
    mu.reset_quat_yaw_only_keep_rp(q, q0)
    assert calls == []
    mu.quatToEuler(np.array([1e60, 0.0, 0.0, 0.0]))
    assert calls == ["arctan2", "arctan2"]
    c = math.sqrt(0.5)
    with pytest.warns(UserWarning, match="Gimbal lock"):
        mu.reset_quat_yaw_only_keep_rp([c, 0.0, c, 0.0], q0)
    assert calls[2:] == (["from_quat", "from_quat"] if rotation_spied else [])
