"""Every native path against the generic path, over the array layouts a caller can hand in
and NumPy's floating-point error modes: the same bits, dtype, shape, memory order,
warnings and exceptions, and the arguments left as they were.

A row of CASES is one function with one set of argument shapes; every array argument is
given in each layout of LAYOUTS (those that fit its number of axes), with ordinary values
and with values that raise floating-point flags, under np.errstate warn, raise and ignore.
A new native function joins by one row.
"""

import logging
import warnings

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import math_utils as mu
from helpers import assert_same_outcome, describe, forced_generic, outcome
from kinetrack import Wbt_env
from motions import MEMBERS, write_motion

N = 5


class Sub(np.ndarray):
    pass


def _misaligned(x):
    buf = np.zeros(x.size * 8 + 1, np.uint8)
    y = np.frombuffer(buf.data, np.float64, x.size, offset=1).reshape(x.shape)
    y[...] = x
    return y


def _readonly(x):
    y = x.copy()
    y.flags.writeable = False
    return y


def _negative(x):
    index = (slice(None, None, -1),) * x.ndim
    return np.ascontiguousarray(x[index])[index]


def _cols(x):
    wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],))
    wide[..., ::2] = x
    return wide[..., ::2]


def _rows(x):
    tall = np.zeros((2 * x.shape[0],) + x.shape[1:])
    tall[::2] = x
    return tall[::2]


def _zero_last(x):
    """The first component repeated along the last axis through a zero stride."""
    return as_strided(x.copy(), x.shape, x.strides[:-1] + (0,), writeable=True)


def _zero_first(x):
    """The first row repeated through a zero stride."""
    return as_strided(x.copy(), x.shape, (0,) + x.strides[1:], writeable=True)


# name -> (transform, least number of axes it applies to)
LAYOUTS = {
    "C": (lambda x: x, 1),
    "F": (np.asfortranarray, 2),
    "rows": (_rows, 2),
    "cols": (_cols, 1),
    "negative": (_negative, 1),
    "zero-last": (_zero_last, 1),
    "zero-first": (_zero_first, 2),
    "misaligned": (_misaligned, 1),
    "byteswapped": (lambda x: x.astype(">f8"), 1),
    "readonly": (_readonly, 1),
    "subclass": (lambda x: x.copy().view(Sub), 1),
}

HOT = np.array([1.5e308, -1.5e308, 1e300, np.nan, np.inf, 0.0, -0.0, 1e-310])


def quats(rng, shape):
    q = rng.standard_normal(shape + (4,))
    return q / np.linalg.norm(q, axis=-1, keepdims=True) * rng.uniform(0.5, 2.0, shape + (1,))


def vecs(rng, shape):
    return rng.standard_normal(shape + (3,)) * 10.0 ** rng.integers(-3, 4, shape + (3,))


def heat(rng, x):
    """A copy of x with some entries replaced by values that raise floating-point flags."""
    x = x.copy()
    flat = x.reshape(-1)
    pick = rng.choice(flat.size, max(1, flat.size // 4), replace=False)
    flat[pick] = rng.choice(HOT, pick.size)
    return x


def q(*shape):
    return lambda rng: quats(rng, shape)


def v(*shape):
    return lambda rng: vecs(rng, shape)


def scalar(value):
    return lambda rng: value


@pytest.fixture(autouse=True)
def quiet():
    logger = logging.getLogger("math_utils")
    saved = logger.level
    logger.setLevel(logging.WARNING)
    yield
    logger.setLevel(saved)


def _align(quat, pos):
    return mu.TransformAlignment(quat, pos)


def method(name, base_quat, base_pos):
    """TransformAlignment.<name> on a base built from fixed values: none, single or a stack
    of one."""

    def call(arg):
        return getattr(_align(base_quat, base_pos), name)(arg)

    call.__name__ = name
    return call


BASE_Q = np.array([0.1, -0.3, 0.5, 0.8])
BASE_P = np.array([1.5, -2.0, 0.25])
FAR_P = np.array([-1e308, 1e308, 0.0])  # differences from it overflow
BASES = {
    "none": (None, None),
    "single": (BASE_Q, BASE_P),
    "stack1": (BASE_Q[None], BASE_P[None]),
    "far": (BASE_Q, FAR_P),
}

# (function, argument builders) -- every builder gives a float64 C-ordered value
CASES = {
    "quat_conjugate N": (mu.quat_conjugate, [q(N)]),
    "quat_conjugate 3d": (mu.quat_conjugate, [q(2, 3)]),
    "quat_inv N": (mu.quat_inv, [q(N)]),
    "quat_inv one": (mu.quat_inv, [q()]),
    "quat_mul N": (mu.quat_mul, [q(N), q(N)]),
    "quat_mul one": (mu.quat_mul, [q(), q()]),
    "quat_mul_e N": (mu.quat_mul_e, [q(N), q(N)]),
    "quat_mul_e stack1": (mu.quat_mul_e, [q(1), q(1)]),
    "quat_apply N": (mu.quat_apply, [q(N), v(N)]),
    "quat_apply one-many": (mu.quat_apply, [q(), v(N)]),
    "quat_apply many-one": (mu.quat_apply, [q(N), v()]),
    "matrix_from_quat N": (mu.matrix_from_quat, [q(N)]),
    "matrix_from_quat one": (mu.matrix_from_quat, [q()]),
    "matrix_from_quat_r one": (mu.matrix_from_quat_r, [q()]),
    "matrix_from_quat_r N": (mu.matrix_from_quat_r, [q(N)]),
    "matrix_from_quat_r stack1": (mu.matrix_from_quat_r, [q(1)]),
    "world_to_body_vel one": (mu.world_to_body_vel, [v(), q()]),
    "world_to_body_vel row": (mu.world_to_body_vel, [v(1), q()]),
    "world_to_body_vel N": (mu.world_to_body_vel, [v(N), q()]),
    "quat_rotate_inverse_np N": (mu.quat_rotate_inverse_np, [q(N), v(N)]),
    "quat_rotate_inverse_np stack1": (mu.quat_rotate_inverse_np, [q(1), v(1)]),
    "subtract_frame_transforms N": (mu.subtract_frame_transforms, [v(N), q(N), v(N), q(N)]),
    "subtract_frame_transforms one": (mu.subtract_frame_transforms, [v(), q(), v(), q()]),
    "subtract_frame_transforms no-2": (mu.subtract_frame_transforms, [v(N), q(N)]),
    "subtract_frame_transforms_r N": (mu.subtract_frame_transforms_r, [v(N), q(N), v(N), q(N)]),
    "subtract_frame_transforms_r one": (mu.subtract_frame_transforms_r, [v(), q(), v(), q()]),
    "subtract_frame_transforms_r stack1": (
        mu.subtract_frame_transforms_r,
        [v(N), q(1), v(N), q(1)],
    ),
    "subtract_frame_transforms_r no-2": (mu.subtract_frame_transforms_r, [v(N), q(N)]),
    "pelvis_to_torso_quat": (mu.pelvis_to_torso_quat, [q(), scalar(0.3)]),
    "pelvis_to_torso_pose": (mu.pelvis_to_torso_pose, [v(), q(), scalar(-0.2), v()]),
    "quatToEuler": (mu.quatToEuler, [q()]),
    "imu_quat_to_euler": (mu.imu_quat_to_euler, [q()]),
    "reset_pose": (mu.reset_pose, [v(), q(), v(), q()]),
    "reset_pose_yaw_only": (mu.reset_pose_yaw_only, [v(), q(), v(), q()]),
    "reset_pose_yaw_only_keep_rp": (mu.reset_pose_yaw_only_keep_rp, [v(), q(), v(), q()]),
    "reset_quat_yaw_only_keep_rp": (mu.reset_quat_yaw_only_keep_rp, [q(), q()]),
    "wxyz_to_xyzw": (mu.wxyz_to_xyzw, [q()]),
    "xyzw_to_wxyz": (mu.xyzw_to_wxyz, [q()]),
}
for _base, (_bq, _bp) in BASES.items():
    CASES[f"align_quat {_base} one"] = (method("align_quat", _bq, _bp), [q()])
    CASES[f"align_quat {_base} N"] = (method("align_quat", _bq, _bp), [q(N)])
    CASES[f"align_xyz {_base} one"] = (method("align_xyz", _bq, _bp), [v()])
    CASES[f"align_xyz {_base} N"] = (method("align_xyz", _bq, _bp), [v(N)])
    CASES[f"align_pos {_base} one"] = (method("align_pos", _bq, _bp), [v()])
    CASES[f"align_pos {_base} N"] = (method("align_pos", _bq, _bp), [v(N)])


def fits(case, layout):
    """A layout joins a row when some array argument has enough axes for it."""
    fn, builders = CASES[case]
    least = LAYOUTS[layout][1]
    probe = [b(np.random.default_rng(0)) for b in builders]
    return any(isinstance(a, np.ndarray) and a.ndim >= least for a in probe)


PAIRS = [(c, lay) for c in CASES for lay in LAYOUTS if fits(c, lay)]
MODES = ["warn", "raise", "ignore"]


def arguments(case, layout, hot, seed):
    rng = np.random.default_rng(seed)
    transform, least = LAYOUTS[layout]
    out = []
    for build in CASES[case][1]:
        a = build(rng)
        if isinstance(a, np.ndarray):
            if hot:
                a = heat(rng, a)
            if a.ndim >= least:
                a = transform(a)
        out.append(a)
    return out


def snapshot(args):
    return [describe(a) for a in args]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case,layout", PAIRS, ids=[f"{c}-{lay}" for c, lay in PAIRS])
def test_native_equals_generic(case, layout, mode):
    fn = CASES[case][0]
    for seed in range(6):
        hot = seed % 2 == 1 or mode != "warn"
        args = arguments(case, layout, hot, seed)
        before = snapshot(args)
        with np.errstate(all=mode):
            native = outcome(fn, *args)
        assert snapshot(args) == before, "arguments changed"
        with forced_generic(), np.errstate(all=mode):
            generic = outcome(fn, *arguments(case, layout, hot, seed))
        assert_same_outcome(native, generic, f"seed {seed}")


# --- Wbt_env: the per-step reads over recordings in each layout -------------------------
READS = [
    "command",
    "joint_pos",
    "joint_vel",
    "body_pos_w",
    "body_quat_w",
    "body_lin_vel_w",
    "body_ang_vel_w",
    "anchor_pos_w",
    "anchor_pos_w0",
    "anchor_quat_w",
    "anchor_lim_vel_w",
    "anchor_ang_vel_w",
]
RECORDED = [m for m in MEMBERS if m != "fps"]  # the per-frame recordings
ENV_LAYOUTS = [lay for lay in LAYOUTS if lay not in ("zero-first",)]


@pytest.fixture(scope="module")
def motion_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("differential")
    write_motion(root, frames=6)
    return root


def environment(root, layout, state, hot):
    env = Wbt_env(str(root))
    transform = LAYOUTS[layout][0]
    rng = np.random.default_rng(7)
    for name in RECORDED:
        a = getattr(env, f"stand_{name}").copy()
        if hot:
            a[1:] = heat(rng, a[1:])  # the first step stays sane: reset() reads its base there
        if state == "far" and name == "body_pos_w":
            a[3] = [1e308, -1e308, 0.0]  # overflows against the far base
        setattr(env, f"stand_{name}", transform(a))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a degenerate recording may warn of gimbal lock
        if state != "fresh":
            env.reset()
        if state == "far":
            env.motion_init_align.set_base(pos=np.array([-1e308, 1e308, 0.0]))
    env.update_time_steps(3)
    return env


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("state", ["fresh", "reset", "far"])
@pytest.mark.parametrize("layout", ENV_LAYOUTS)
def test_wbt_env_reads_equal_generic(motion_root, layout, state, mode):
    for hot in (False, True):
        env = environment(motion_root, layout, state, hot)
        with np.errstate(all=mode):
            native = [outcome(getattr, env, name) for name in READS]
        with forced_generic(), np.errstate(all=mode):
            env = environment(motion_root, layout, state, hot)
            generic = [outcome(getattr, env, name) for name in READS]
        for name, got, want in zip(READS, native, generic):
            assert_same_outcome(got, want, f"{name} hot={hot}")
