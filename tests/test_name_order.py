"""The order in which the generic paths read module-level names and library attributes.

Each case runs one function, method or property with the module names (`np`, `R`, `torch`,
`logger`, the sibling functions, and `np` and `TransformAlignment` of kinetrack) rebound to
recording stand-ins that forward to the real objects, which also sends every call down its
generic path. The expected reads follow the Python source the functions stand for: a
callee (name, then attribute) is loaded before its arguments are evaluated, arguments
left to right, and separate statements in their order. Where arithmetic sits between two
reads, NumPy's floating-point error callback marks the operation in the log ("fp: ...").
"""

import numpy as np
import pytest
import torch

import kinetrack
import math_utils
from kinetrack import Wbt_env
from math_utils import (
    TransformAlignment,
    euler_from_quaternion,
    imu_quat_to_euler,
    matrix_from_quat,
    matrix_from_quat_r,
    pelvis_to_torso_pose,
    pelvis_to_torso_quat,
    quat_apply,
    quat_conjugate,
    quat_inv,
    quat_mul,
    quat_mul_e,
    quat_rotate_inverse_np,
    quatToEuler,
    reset_pose,
    reset_pose_yaw_only,
    reset_pose_yaw_only_keep_rp,
    reset_quat_yaw_only_keep_rp,
    subtract_frame_transforms,
    subtract_frame_transforms_r,
    world_to_body_vel,
    wxyz_to_xyzw,
    xyzw_to_wxyz,
)
from motions import write_motion

SIBLINGS = ("quat_conjugate", "quat_inv", "quat_mul", "quat_apply", "wxyz_to_xyzw", "xyzw_to_wxyz")


class _Recorder:
    """Stands in for a module, class or logger: logs '<label>.<name>' for each attribute
    read and forwards it."""

    def __init__(self, target, label, log):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_log", log)

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        return getattr(self._target, name)


def _logged_call(fn, label, log):
    """fn, logging 'label()' when called (a lookup in a module namespace leaves no trace;
    where one happens is shown by removing the name, see the second test)."""

    def call(*args, **kwargs):
        log.append(f"{label}()")
        return fn(*args, **kwargs)

    return call


class _Logged:
    """An argument that logs item reads and the arithmetic done on it, then behaves as its
    values. NumPy operands hand the operator back to this class."""

    __array_ufunc__ = None

    def __init__(self, name, values, log):
        self.name, self.values, self.log = name, np.asarray(values, dtype=float), log

    def __getitem__(self, i):
        self.log.append(f"{self.name}[{i}]")
        return self.values[i]

    def __sub__(self, other):
        self.log.append(f"{self.name} - {other.name}")
        return self.values - other.values

    def __neg__(self):
        self.log.append(f"-{self.name}")
        return -self.values

    def __rmatmul__(self, other):
        self.log.append(f"x @ {self.name}")
        return other @ self.values


def _watching(cls, label):
    """A subclass of cls whose instances log their public attribute reads as label.name."""

    def __getattribute__(self, name):
        if not name.startswith("__"):
            object.__getattribute__(self, "_reads").append(f"{label}.{name}")
        return super(watched, self).__getattribute__(name)

    watched = type(f"Watched{cls.__name__}", (cls,), {"__getattribute__": __getattribute__})
    return watched


_WATCHED = {}


def _watched(cls, label, log, *args, **kwargs):
    """An instance of the watched subclass of cls, logging into log from its construction on."""
    watched = _WATCHED.setdefault((cls, label), _watching(cls, label))
    obj = watched.__new__(watched)
    object.__setattr__(obj, "_reads", log)
    obj.__init__(*args, **kwargs)
    return obj


@pytest.fixture
def reads(monkeypatch):
    log = []
    for name in ("np", "R", "torch", "logger"):
        monkeypatch.setattr(math_utils, name, _Recorder(getattr(math_utils, name), name, log))
    for name in SIBLINGS:
        monkeypatch.setattr(math_utils, name, _logged_call(getattr(math_utils, name), name, log))
    monkeypatch.setattr(kinetrack, "np", _Recorder(kinetrack.np, "kt.np", log))
    monkeypatch.setattr(
        kinetrack,
        "TransformAlignment",
        _logged_call(kinetrack.TransformAlignment, "kt.TransformAlignment", log),
    )
    with np.errstate(all="call", call=lambda kind, flag: log.append(f"fp: {kind}")):
        yield log


Q = [0.9, 0.1, 0.2, 0.3]
Q2 = [0.8, 0.0, 0.1, -0.3]
INV = ["quat_inv()", "np.array", "quat_conjugate()", "np.array", "np.clip", "np.sum"]
APPLY = ["np.array", "np.array", "np.cross", "np.cross"]
TO_XYZW_BOTH = ["wxyz_to_xyzw()", "np.array", "wxyz_to_xyzw()", "np.array"]
TO_WXYZ = ["xyzw_to_wxyz()", "np.array"]
INDEXED_XYZW = ["q[1]", "q[2]", "q[3]", "q[0]"]
LOGGED = ["logger.info", "align.p_base", "align.R_base"]


def logged(name, values):
    return lambda log: _Logged(name, values, log)


def plain(value):
    return lambda log: value


def call(fn, *args):
    """fn(*args), each argument made for the case's log beforehand."""

    def make(log, root):
        made = [a(log) for a in args]
        return lambda: fn(*made)

    return make


FUNCTION_CASES = [
    ("quat_conjugate", call(quat_conjugate, plain(Q)), ["np.array"]),
    # the callee np.clip is loaded before np.sum, whose argument q ** 2 overflows
    (
        "quat_inv",
        call(quat_inv, plain([1e200, 0.0, 0.0, 0.0])),
        ["np.array", "quat_conjugate()", "np.array", "np.clip", "np.sum", "fp: overflow"],
    ),
    ("quat_mul", call(quat_mul, plain(Q), plain(Q2)), ["np.array", "np.array", "np.stack"]),
    ("quat_mul_e", call(quat_mul_e, plain(np.array(Q)), plain(np.array(Q2))), ["np.stack"]),
    # vec + q_w * t (which overflows) is formed before the second np.cross is loaded
    (
        "quat_apply",
        call(quat_apply, plain([1e308, 1.0, 0.0, 0.0]), plain([0.0, 1.0, 0.0])),
        ["np.array", "np.array", "np.cross", "fp: overflow", "np.cross"],
    ),
    (
        "subtract_frame_transforms",
        call(subtract_frame_transforms, logged("t01", [1.0, 2.0, 3.0]), plain(Q)),
        INV + ["-t01", "quat_apply()"] + APPLY,
    ),
    (
        "subtract_frame_transforms/frame2",
        call(
            subtract_frame_transforms,
            logged("t01", [1.0, 2.0, 3.0]),
            plain(Q),
            logged("t02", [0.5, 0.0, 1.0]),
            plain(Q2),
        ),
        INV
        + ["quat_mul()", "np.array", "np.array", "np.stack", "t02 - t01", "quat_apply()"]
        + APPLY,
    ),
    (
        "subtract_frame_transforms_r",
        call(subtract_frame_transforms_r, logged("t01", [1.0, 2.0, 3.0]), plain(Q)),
        ["R.from_quat", "-t01"],
    ),
    (
        "subtract_frame_transforms_r/frame2",
        call(
            subtract_frame_transforms_r,
            logged("t01", [1.0, 2.0, 3.0]),
            plain(Q),
            logged("t02", [0.5, 0.0, 1.0]),
            plain(Q2),
        ),
        ["R.from_quat", "R.from_quat", "t02 - t01"],
    ),
    (
        "pelvis_to_torso_quat",
        call(pelvis_to_torso_quat, logged("q", Q), plain(0.3)),
        ["R.from_quat"] + INDEXED_XYZW + ["R.from_euler", "np.array"],
    ),
    (
        "pelvis_to_torso_pose",
        call(
            pelvis_to_torso_pose,
            plain(np.array([1.0, 2.0, 3.0])),
            logged("q", Q),
            plain(0.3),
            logged("offset", [0.1, 0.0, 0.2]),
        ),
        ["R.from_quat"] + INDEXED_XYZW + ["R.from_euler", "R.from_matrix", "x @ offset"],
    ),
    # 2.0 / |q|^2 divides by zero before np.concatenate is loaded; each of the nine
    # entries then multiplies the infinite factor by zero
    (
        "matrix_from_quat",
        call(matrix_from_quat, plain(np.zeros(4))),
        ["np.split", "np.sum", "fp: divide by zero", "np.concatenate"] + ["fp: invalid value"] * 9,
    ),
    ("matrix_from_quat_r", call(matrix_from_quat_r, plain([0.0, 0.0, 0.0, 1.0])), ["R.from_quat"]),
    # the reordered list is a statement of its own, before R is looked up
    (
        "world_to_body_vel",
        call(world_to_body_vel, plain(np.array([1.0, 0.0, 0.0])), logged("q", Q)),
        INDEXED_XYZW + ["R.from_quat"],
    ),
    # q_w ** 2 overflows before np.newaxis is read for the subscript
    (
        "quat_rotate_inverse_np",
        call(
            quat_rotate_inverse_np,
            plain(np.array([[0.0, 0.0, 0.0, 1e200]])),
            plain(np.array([[1.0, 2.0, 3.0]])),
        ),
        ["fp: overflow", "np.newaxis", "np.cross", "np.newaxis", "np.sum"],
    ),
    # four values unpacked, one more asked for, then np.array
    (
        "wxyz_to_xyzw",
        call(wxyz_to_xyzw, logged("q", Q)),
        ["q[0]", "q[1]", "q[2]", "q[3]", "q[4]", "np.array"],
    ),
    (
        "xyzw_to_wxyz",
        call(xyzw_to_wxyz, logged("q", Q)),
        ["q[0]", "q[1]", "q[2]", "q[3]", "q[4]", "np.array"],
    ),
    (
        "reset_pose",
        call(
            reset_pose,
            logged("p_odom", [1.0, 2.0, 5.0]),
            plain(Q),
            logged("p_offset", [1.0, 2.0, 3.0]),
            plain(Q2),
        ),
        TO_XYZW_BOTH + ["R.from_quat", "R.from_quat", "p_odom - p_offset"] + TO_WXYZ,
    ),
    (
        "reset_pose_yaw_only",
        call(
            reset_pose_yaw_only,
            logged("p_odom", [1.0, 2.0, 5.0]),
            plain(Q),
            logged("p_offset", [1.0, 2.0, 3.0]),
            plain(Q2),
        ),
        TO_XYZW_BOTH
        + ["R.from_quat", "R.from_quat", "R.from_euler", "R.from_euler", "p_odom - p_offset"]
        + TO_WXYZ,
    ),
    # the height is copied from p_odom after the quaternion is converted back
    (
        "reset_pose_yaw_only_keep_rp",
        call(
            reset_pose_yaw_only_keep_rp,
            logged("p_odom", [1.0, 2.0, 5.0]),
            plain(Q),
            logged("p_offset", [1.0, 2.0, 3.0]),
            plain(Q2),
        ),
        TO_XYZW_BOTH
        + ["R.from_quat", "R.from_quat", "R.from_euler", "R.from_euler", "p_odom - p_offset"]
        + TO_WXYZ
        + ["p_odom[2]"],
    ),
    (
        "reset_quat_yaw_only_keep_rp",
        call(reset_quat_yaw_only_keep_rp, plain(Q), plain(Q2)),
        TO_XYZW_BOTH + ["R.from_quat", "R.from_quat", "R.from_euler"] + TO_WXYZ,
    ),
    (
        "quatToEuler",
        call(quatToEuler, logged("q", Q)),
        [
            "np.zeros",
            "q[0]",
            "q[1]",
            "q[2]",
            "q[3]",
            "np.arctan2",
            "np.abs",
            "np.arcsin",
            "np.arctan2",
        ],
    ),
    # |sinp| == 1: np.copysign is loaded before np.pi / 2 is formed
    (
        "quatToEuler/saturated",
        call(quatToEuler, logged("q", [1.0, 0.0, -0.5, 0.0])),
        [
            "np.zeros",
            "q[0]",
            "q[1]",
            "q[2]",
            "q[3]",
            "np.arctan2",
            "np.abs",
            "np.copysign",
            "np.pi",
            "np.arctan2",
        ],
    ),
    (
        "imu_quat_to_euler",
        call(imu_quat_to_euler, plain(Q)),
        ["np.asarray", "np.array", "R.from_quat"],
    ),
    (
        "euler_from_quaternion",
        call(euler_from_quaternion, plain(torch.tensor([[0.1, 0.2, 0.3, 0.9]]))),
        ["torch.atan2", "torch.clip", "torch.asin", "torch.atan2"],
    ),
]


def alignment(method, *args, **init):
    """A bound method of a watched TransformAlignment made beforehand."""

    def make(log, root):
        align = _watched(TransformAlignment, "align", log, **init)
        bound = object.__getattribute__(align, method)
        return lambda: bound(*args)

    return make


def construct_alignment(log, root):
    return lambda: _watched(TransformAlignment, "align", log)


ALIGNMENT_CASES = [
    (
        "TransformAlignment()",
        construct_alignment,
        ["align.set_base", "R.identity", "np.zeros"] + LOGGED,
    ),
    (
        "set_base",
        alignment(
            "set_base",
            np.array([[0.1, 0.2, 0.3, 0.9]]),
            np.array([[1.0, 2.0, 3.0]]),
            yaw_only=True,
            xy_only=True,
        ),
        ["R.from_quat", "align.yaw_only", "R.from_euler", "np.asarray", "align.xy_only"] + LOGGED,
    ),
    ("set_base/defaults", alignment("set_base"), ["R.identity", "np.zeros"] + LOGGED),
    ("align_quat", alignment("align_quat", np.array(Q)), ["R.from_quat", "align.R_base"]),
    (
        "align_xyz",
        alignment("align_xyz", np.array([1.0, 2.0, 3.0])),
        ["np.asarray", "align.R_base"],
    ),
    # align_xyz is looked up on the instance before p_base is read
    (
        "align_pos",
        alignment("align_pos", np.array([1.0, 2.0, 3.0])),
        ["np.asarray", "align.align_xyz", "align.p_base", "np.asarray", "align.R_base"],
    ),
    (
        "align_transform",
        alignment("align_transform", np.array(Q), np.array([1.0, 2.0, 3.0])),
        [
            "align.align_quat",
            "R.from_quat",
            "align.R_base",
            "align.align_pos",
            "np.asarray",
            "align.align_xyz",
            "align.p_base",
            "np.asarray",
            "align.R_base",
        ],
    ),
]


def selection(member):
    return [
        "env.file",
        f"env.stand_{member}",
        "env.body_index",
        "env.time_steps",
        "env.motion_anchor_body_index",
    ]


def step_row(member):
    return ["env.file", f"env.stand_{member}", "env.time_steps"]


def env_read(prop, method=False):
    """A property (or a method call) of a watched Wbt_env whose alignment is watched too;
    both are made beforehand."""

    def make(log, root):
        env = _watched(Wbt_env, "env", log, str(root))
        object.__setattr__(
            env,
            "motion_init_align",
            _watched(TransformAlignment, "align", log, yaw_only=True, xy_only=True),
        )
        env.update_time_steps(3)
        if method:
            return lambda: getattr(env, prop)()
        return lambda: getattr(env, prop)

    return make


def construct_env(log, root):
    return lambda: Wbt_env(str(root))


# the tables: four float32 copies and effort_limit, then six float64 arrays; then the archive
ENV_SETUP = ["kt.np.array", "kt.np.float32"] * 5 + ["kt.np.array"] * 6 + ["kt.np.load"]

ENV_CASES = [
    # then the alignment, whose construction logs its base
    (
        "Wbt_env()",
        construct_env,
        ENV_SETUP + ["kt.TransformAlignment()", "R.identity", "np.zeros", "logger.info"],
    ),
    (
        "command",
        env_read("command"),
        ["env.command", "kt.np.concatenate", "env.joint_pos"]
        + step_row("joint_pos")
        + ["env.joint_vel"]
        + step_row("joint_vel"),
    ),
    ("joint_pos", env_read("joint_pos"), ["env.joint_pos"] + step_row("joint_pos")),
    ("anchor_pos_w0", env_read("anchor_pos_w0"), ["env.anchor_pos_w0"] + selection("body_pos_w")),
    (
        "anchor_pos_w",
        env_read("anchor_pos_w"),
        ["env.anchor_pos_w"]
        + selection("body_pos_w")
        + [
            "env.motion_init_align",
            "align.align_pos",
            "np.asarray",
            "align.align_xyz",
            "align.p_base",
            "np.asarray",
            "align.R_base",
        ],
    ),
    (
        "anchor_quat_w",
        env_read("anchor_quat_w"),
        ["env.anchor_quat_w"]
        + selection("body_quat_w")
        + ["env.motion_init_align", "align.align_quat", "R.from_quat", "align.R_base"],
    ),
    (
        "anchor_lim_vel_w",
        env_read("anchor_lim_vel_w"),
        ["env.anchor_lim_vel_w"] + selection("body_lin_vel_w"),
    ),
    (
        "reset",
        env_read("reset", method=True),
        ["env.reset", "env.body_pos_w"]
        + step_row("body_pos_w")
        + ["env.motion_anchor_body_index", "env.body_quat_w"]
        + step_row("body_quat_w")
        + [
            "env.motion_anchor_body_index",
            "env.motion_init_align",
            "align.set_base",
            "R.from_quat",
            "align.yaw_only",
            "R.from_euler",
            "np.asarray",
            "align.xy_only",
        ]
        + LOGGED,
    ),
]


@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(make, expected, id=name)
        for name, make, expected in FUNCTION_CASES + ALIGNMENT_CASES + ENV_CASES
    ],
)
def test_read_order(reads, tmp_path, make, expected):
    write_motion(tmp_path, frames=6, seed=2)
    run = make(reads, tmp_path)
    reads.clear()
    run()
    assert reads == expected


MISSING_CASES = [
    ("quat_inv", math_utils, "quat_conjugate", call(quat_inv, plain(Q)), ["np.array"]),
    (
        "subtract_frame_transforms/quat_mul",
        math_utils,
        "quat_mul",
        call(
            subtract_frame_transforms,
            logged("t01", [1.0, 2.0, 3.0]),
            plain(Q),
            logged("t02", [0.5, 0.0, 1.0]),
            plain(Q2),
        ),
        INV,
    ),
    # quat_apply is looked up before the relative position is formed
    (
        "subtract_frame_transforms/quat_apply",
        math_utils,
        "quat_apply",
        call(
            subtract_frame_transforms,
            logged("t01", [1.0, 2.0, 3.0]),
            plain(Q),
            logged("t02", [0.5, 0.0, 1.0]),
            plain(Q2),
        ),
        INV + ["quat_mul()", "np.array", "np.array", "np.stack"],
    ),
    (
        "reset_pose/xyzw_to_wxyz",
        math_utils,
        "xyzw_to_wxyz",
        call(
            reset_pose,
            logged("p_odom", [1.0, 2.0, 5.0]),
            plain(Q),
            logged("p_offset", [1.0, 2.0, 3.0]),
            plain(Q2),
        ),
        TO_XYZW_BOTH + ["R.from_quat", "R.from_quat", "p_odom - p_offset"],
    ),
    # logger is looked up before the message reads the new base back
    ("set_base/logger", math_utils, "logger", alignment("set_base"), ["R.identity", "np.zeros"]),
    ("Wbt_env()/TransformAlignment", kinetrack, "TransformAlignment", construct_env, ENV_SETUP),
]


@pytest.mark.parametrize(
    "owner, name, make, expected",
    [
        pytest.param(owner, name, make, expected, id=case)
        for case, owner, name, make, expected in MISSING_CASES
    ],
)
def test_missing_name_fails_where_it_is_looked_up(
    reads, monkeypatch, tmp_path, owner, name, make, expected
):
    write_motion(tmp_path, frames=6, seed=2)
    run = make(reads, tmp_path)
    monkeypatch.delattr(owner, name)
    reads.clear()
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        run()
    assert reads == expected
