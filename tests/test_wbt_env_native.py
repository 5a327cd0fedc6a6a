"""Wbt_env's native per-step reads against the generic path, and the cases that must decline."""

import logging

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils
from helpers import bits_equal
from kinetrack import Wbt_env
from motions import motion_data, write_motion

RAW = [
    "command",
    "joint_pos",
    "joint_vel",
    "body_pos_w",
    "body_quat_w",
    "body_lin_vel_w",
    "body_ang_vel_w",
    "anchor_pos_w0",
    "anchor_lim_vel_w",
    "anchor_ang_vel_w",
]
ALIGNED = ["anchor_pos_w", "anchor_quat_w"]
ANCHOR = 15


@pytest.fixture(autouse=True)
def quiet():
    logging.getLogger("math_utils").setLevel(logging.WARNING)
    yield
    logging.getLogger("math_utils").setLevel(logging.NOTSET)


def varied_layouts(env, rng):
    """Some recordings as non-contiguous views or Fortran-ordered copies."""
    for name in ("stand_body_pos_w", "stand_body_quat_w", "stand_joint_pos"):
        a = getattr(env, name)
        pick = rng.integers(3)
        if pick == 1:
            setattr(env, name, np.asfortranarray(a))
        elif pick == 2:
            wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],))
            wide[..., ::2] = a
            setattr(env, name, wide[..., ::2])


def random_base(env, rng):
    """A general (not heading-only) base, single or a stack of one, with either p_base shape."""
    align = env.motion_init_align
    align.yaw_only = bool(rng.integers(2))
    align.xy_only = bool(rng.integers(2))
    q = rng.normal(size=4) * rng.uniform(0.5, 2.0)
    p = rng.normal(size=3) * 3
    if rng.integers(2):
        q, p = q[None], p[None]
    align.set_base(q if rng.integers(4) else None, p if rng.integers(4) else None)


@pytest.fixture
def envs(tmp_path):
    """Environments in several states: fresh, reset, and with a general base."""
    rng = np.random.default_rng(2024)
    out = []
    for seed in range(20):
        root = tmp_path / str(seed)
        data = motion_data(frames=int(rng.integers(5, 60)), seed=seed)
        data["body_quat_w"] *= rng.uniform(0.3, 3.0, size=data["body_quat_w"].shape[:2] + (1,))
        write_motion(root, data=data)
        for state in ("fresh", "reset", "base"):
            env = Wbt_env(str(root))
            varied_layouts(env, rng)
            if state == "reset":
                env.reset()
            elif state == "base":
                random_base(env, rng)
            out.append(env)
    return out


def read_all(envs):
    values = []
    for env in envs:
        total = env.stand_time_step_total
        for step in list(range(total)) + [-1, -total]:
            env.update_time_steps(step)
            values.append({name: getattr(env, name) for name in RAW + ALIGNED})
    return values


def test_native_equals_generic(envs, request):
    native = read_all(envs)
    request.getfixturevalue("generic_path")
    generic = read_all(envs)
    assert len(native) > 1000
    for n, g in zip(native, generic):
        for name in RAW + ALIGNED:
            assert type(n[name]) is type(g[name]) is np.ndarray, name
            assert bits_equal(n[name], g[name]), name


def test_views_and_copies_match_the_generic_path(envs):
    env = envs[1]
    env.update_time_steps(2)
    for name in RAW[1:7]:
        assert np.shares_memory(getattr(env, name), getattr(env, "stand_" + name))
    for name in ["command", "anchor_pos_w0", "anchor_lim_vel_w", "anchor_ang_vel_w"]:
        value = getattr(env, name)
        assert value.flags.c_contiguous and value.flags.owndata and value.flags.writeable
        value[...] = 0  # a new array: the recording is untouched
    for name, width in zip(ALIGNED, (3, 4)):  # the squeezed (1, C) result, as generic gives
        value = getattr(env, name)
        assert value.flags.c_contiguous and value.flags.writeable and not value.flags.owndata
        assert value.base.shape == (1, width) and value.base.flags.owndata
        value[...] = 0
    assert env.stand_body_pos_w[2, ANCHOR].any()


def rotation_is_instrumentable():
    """False for SciPy releases whose Rotation is a compiled, immutable type."""
    with pytest.MonkeyPatch.context() as mp:
        try:
            mp.setattr(Rotation, "inv", Rotation.__dict__["inv"])
        except TypeError:
            return False
    return True


class Counting:
    """Counts the rotation library calls the alignment would make."""

    def __init__(self, monkeypatch):
        self.calls = []
        for name in ("inv", "apply", "__mul__", "as_quat"):
            monkeypatch.setattr(Rotation, name, self.wrap(name, getattr(Rotation, name)))
        real_from_quat = Rotation.from_quat
        monkeypatch.setattr(
            Rotation, "from_quat", staticmethod(self.wrap("from_quat", real_from_quat))
        )

    def wrap(self, name, real):
        def f(*args, **kwargs):
            self.calls.append(name)
            return real(*args, **kwargs)

        return f


@pytest.fixture
def env(tmp_path):
    write_motion(tmp_path, frames=8, seed=5)
    e = Wbt_env(str(tmp_path))
    e.reset()
    e.update_time_steps(3)
    return e


# Decided before the environment exists: a skip raised inside the test would keep it, and its
# open archive, alive in the traceback's reference cycle until the cyclic collector finalises
# the archive's file unclosed, as a ResourceWarning in some later test.
@pytest.mark.skipif(
    not rotation_is_instrumentable(), reason="this SciPy's Rotation cannot be instrumented"
)
def test_native_reads_build_no_rotation_objects(env, monkeypatch):
    counting = Counting(monkeypatch)
    for name in ("anchor_pos_w", "anchor_quat_w"):
        counting.calls.clear()
        getattr(env, name)
        assert counting.calls == ["as_quat"], name
    counting.calls.clear()
    for name in RAW:
        getattr(env, name)
    assert counting.calls == []


def expected_anchor_pos(env):
    a = env.motion_init_align
    x = env.stand_body_pos_w[:, env.body_index][env.time_steps, env.motion_anchor_body_index]
    return a.R_base.inv().apply(x - a.p_base).squeeze(axis=0)


def subclass_alignment(env):
    class Sub(math_utils.TransformAlignment):
        pass

    sub = Sub.__new__(Sub)
    vars(sub).update(vars(env.motion_init_align))
    env.motion_init_align = sub


def shadow_align_pos(env):
    env.motion_init_align.align_pos = lambda x: np.full((1, 3), 5.0)


def int_base(env):
    env.motion_init_align.p_base = np.array([[1, 2, 0]])


def non_str_file(env):
    class Name:
        def __format__(self, spec):
            return "stand"

    env.file = Name()


def numpy_step(env):
    env.time_steps = np.int64(3)


@pytest.mark.parametrize(
    "change",
    [subclass_alignment, shadow_align_pos, int_base, non_str_file, numpy_step],
    ids=lambda f: f.__name__,
)
def test_unusual_cases_take_the_generic_path(env, monkeypatch, change):
    change(env)
    pos = env.anchor_pos_w
    if change is shadow_align_pos:
        assert pos.tolist() == [5.0, 5.0, 5.0]
        return
    # the alignment object may still take its own fast path; the values must not change
    np.testing.assert_array_equal(pos, expected_anchor_pos(env))


def test_rebinding_names_of_math_utils_is_honoured(env, monkeypatch):
    monkeypatch.setattr(math_utils, "R", None)
    with pytest.raises(AttributeError):
        env.anchor_quat_w
    np.testing.assert_array_equal(env.anchor_pos_w0, env.stand_body_pos_w[3, [ANCHOR]])


def test_subclassed_environment_uses_its_overrides(tmp_path):
    write_motion(tmp_path, frames=8, seed=5)

    class Env(Wbt_env):
        reads = 0

        @property
        def time_steps(self):
            Env.reads += 1
            return 2

        @time_steps.setter
        def time_steps(self, value):
            pass

    e = Env(str(tmp_path))
    Env.reads = 0
    np.testing.assert_array_equal(e.anchor_pos_w0, e.stand_body_pos_w[2, [ANCHOR]])
    assert Env.reads == 1


@pytest.mark.parametrize(
    "anchor,shape",
    [([7, 0], (2, 3)), ([-1], (1, 3)), ([], (0, 3))],
)
def test_other_anchor_lists(env, anchor, shape):
    env.motion_anchor_body_index = anchor
    for name, member in [
        ("anchor_pos_w0", "stand_body_pos_w"),
        ("anchor_ang_vel_w", "stand_body_ang_vel_w"),
    ]:
        value = getattr(env, name)
        assert value.shape == shape
        np.testing.assert_array_equal(value, getattr(env, member)[:, env.body_index][3, anchor])


def test_negative_and_boolean_indices_follow_numpy(env):
    env.body_index = [-35 + b for b in env.body_index]
    np.testing.assert_array_equal(env.anchor_pos_w0, env.stand_body_pos_w[3, [ANCHOR]])
    env.update_time_steps(True)  # a boolean index, not the step 1
    expected = env.stand_body_pos_w[:, env.body_index][True, env.motion_anchor_body_index]
    assert env.anchor_pos_w0.shape == expected.shape
    np.testing.assert_array_equal(env.anchor_pos_w0, expected)


BOTH = ("anchor_pos_w", "anchor_quat_w")


@pytest.mark.parametrize(
    "change,error,properties",
    [
        (lambda e: e.body_index.__setitem__(0, 35), IndexError, BOTH),  # an untracked position
        (lambda e: e.motion_anchor_body_index.__setitem__(0, 14), IndexError, BOTH),
        (lambda e: e.update_time_steps(2**70), IndexError, BOTH),
        (lambda e: e.stand_body_quat_w.__setitem__((3, ANCHOR), np.nan), ValueError, BOTH[1:]),
        (lambda e: e.stand_body_quat_w.__setitem__((3, ANCHOR), 1e-200), ValueError, BOTH[1:]),
        (lambda e: e.stand_body_quat_w.__setitem__((3, ANCHOR), 1e200), ValueError, BOTH[1:]),
        (lambda e: e.motion_init_align.set_base(np.eye(4)[:2]), ValueError, BOTH),  # stack of two
    ],
    ids=[
        "body-index",
        "anchor-index",
        "huge-step",
        "nan-quaternion",
        "tiny-quaternion",
        "huge-quaternion",
        "stack-of-two",
    ],
)
def test_failures_are_the_generic_paths(env, change, error, properties):
    change(env)
    for name in properties:
        with pytest.raises(error):
            getattr(env, name)


def test_command_falls_back_for_mixed_element_types(env):
    env.stand_joint_vel = env.stand_joint_vel.astype(np.float32)
    cmd = env.command
    assert cmd.dtype == np.float64
    np.testing.assert_array_equal(cmd, np.concatenate([env.joint_pos, env.joint_vel]))
    env.stand_joint_pos = env.stand_joint_pos[:, 0]  # rows become scalars
    with pytest.raises(ValueError, match="zero-dimensional"):
        env.command
