"""Loading the deliverable: module set-up order, the finder, name resolution."""

import inspect
import sys

import numpy as np
import pytest

import kinetrack
import math_utils

MATH_NAMES = [
    "np",
    "Optional",
    "Tuple",
    "R",
    "torch",
    "logging",
    "logger",
    "euler_from_quaternion",
    "quatToEuler",
    "quat_conjugate",
    "quat_inv",
    "quat_mul",
    "quat_mul_e",
    "quat_apply",
    "subtract_frame_transforms",
    "subtract_frame_transforms_r",
    "matrix_from_quat_r",
    "matrix_from_quat",
    "world_to_body_vel",
    "wxyz_to_xyzw",
    "xyzw_to_wxyz",
    "reset_pose_yaw_only",
    "reset_pose_yaw_only_keep_rp",
    "reset_quat_yaw_only_keep_rp",
    "reset_pose",
    "pelvis_to_torso_quat",
    "pelvis_to_torso_pose",
    "imu_quat_to_euler",
    "quat_rotate_inverse_np",
    "TransformAlignment",
]

SIGNATURES = {
    "euler_from_quaternion": "(quat_angle)",
    "quatToEuler": "(quat)",
    "quat_conjugate": "(q)",
    "quat_inv": "(q, eps=1e-09)",
    "quat_mul": "(q1, q2)",
    "quat_mul_e": "(q1, q2)",
    "quat_apply": "(quat, vec)",
    "subtract_frame_transforms": "(t01, q01, t02=None, q02=None)",
    "subtract_frame_transforms_r": "(t01, q01, t02=None, q02=None)",
    "matrix_from_quat_r": "(quat)",
    "matrix_from_quat": "(quaternions)",
    "world_to_body_vel": "(lin_vel_w, quat)",
    "wxyz_to_xyzw": "(q_wxyz)",
    "xyzw_to_wxyz": "(q_xyzw)",
    "reset_pose_yaw_only": "(p_odom, q_odom, p_offset, q_offset)",
    "reset_pose_yaw_only_keep_rp": "(p_odom, q_odom, p_offset, q_offset)",
    "reset_quat_yaw_only_keep_rp": "(q_odom, q_offset)",
    "reset_pose": "(p_odom, q_odom, p_offset, q_offset)",
    "pelvis_to_torso_quat": "(imu_quat, waist_pitch_angle)",
    "pelvis_to_torso_pose": "(pos_pelvis, q_pelvis, waist_pitch_angle, pelvis_to_torso_offset)",
    "imu_quat_to_euler": "(quat)",
    "quat_rotate_inverse_np": "(q, v)",
}


def public(module):
    return [n for n in vars(module) if not n.startswith("_")]


def test_namespace_order_in_a_fresh_process(run_python):
    # other tests rebind module names, which moves them to the end of the namespace
    out = run_python(
        """
        import kinetrack, math_utils
        for m in (math_utils, kinetrack):
            print(' '.join(n for n in vars(m) if not n.startswith('_')))
        """
    )
    mu, kt = out.splitlines()
    assert mu.split() == MATH_NAMES
    assert kt.split()[: len(MATH_NAMES) + 4] == MATH_NAMES + ["Enum", "dataclass", "List", "Dict"]


def test_math_utils_namespace_objects():
    assert math_utils.__doc__ is None
    assert not hasattr(math_utils, "__all__")
    import logging
    import typing

    import torch
    from scipy.spatial.transform import Rotation

    assert math_utils.np is np and math_utils.R is Rotation and math_utils.torch is torch
    assert math_utils.Optional is typing.Optional and math_utils.Tuple is typing.Tuple
    assert math_utils.logger is logging.getLogger("math_utils")


def test_kinetrack_star_imports_math_utils():
    for n in MATH_NAMES:
        assert getattr(kinetrack, n) is getattr(math_utils, n)
    assert kinetrack.__doc__ is None
    import dataclasses
    import enum
    import typing

    assert kinetrack.Enum is enum.Enum and kinetrack.dataclass is dataclasses.dataclass
    assert kinetrack.List is typing.List and kinetrack.Dict is typing.Dict


def test_finder_position_and_answers():
    finder = sys.meta_path[2]
    assert type(finder).__module__ == "kinetrack"
    assert finder.find_spec("math_utils") is not None
    assert finder.find_spec("kinetrack") is not None
    assert finder.find_spec("math_utilsx") is None
    assert finder.find_spec("numpy") is None
    assert sum(type(f) is type(finder) for f in sys.meta_path) == 1


@pytest.mark.parametrize("name,sig", SIGNATURES.items())
def test_function_signatures(name, sig):
    fn = getattr(math_utils, name)
    assert str(inspect.signature(fn)) == sig
    assert fn.__module__ == "math_utils"
    assert fn.__qualname__ == name


def test_exact_docstrings():
    assert math_utils.quat_conjugate.__doc__ == "Return the conjugate of a quaternion (w, x, y, z)."
    assert math_utils.quat_inv.__doc__ == "Compute inverse of quaternion(s)."
    assert math_utils.wxyz_to_xyzw.__doc__ == "把 [w, x, y, z] 转换成 [x, y, z, w]"
    assert math_utils.xyzw_to_wxyz.__doc__ == "把 [x, y, z, w] 转换成 [w, x, y, z]"
    assert math_utils.quatToEuler.__doc__ is None


def test_math_utils_file_on_path_is_not_loaded(run_python, tmp_path):
    (tmp_path / "math_utils.py").write_text("raise SystemExit('wrong math_utils')\n")
    out = run_python(
        """
        import kinetrack, math_utils, sys
        assert math_utils.TransformAlignment is kinetrack.TransformAlignment
        assert sys.modules['math_utils'] is math_utils
        print(type(sys.meta_path[2]).__name__)
        """,
        path_dir=tmp_path,
    )
    assert out.strip() == "Finder"


def test_reimport_after_removal_runs_set_up_again(run_python):
    out = run_python(
        """
        import sys, kinetrack
        first = kinetrack
        del sys.modules['kinetrack']
        import kinetrack
        assert kinetrack is not first
        assert kinetrack.TransformAlignment is first.TransformAlignment  # math_utils kept
        finders = [f for f in sys.meta_path if type(f).__name__ == 'Finder']
        print(len(finders))
        """
    )
    assert out.strip() == "1"


def test_foreign_math_utils_in_module_table_is_star_imported(run_python):
    out = run_python(
        """
        import sys, types
        fake = types.ModuleType('math_utils')
        fake.TransformAlignment = 'fake'
        fake._hidden = 1
        sys.modules['math_utils'] = fake
        import kinetrack
        print(kinetrack.TransformAlignment, hasattr(kinetrack, '_hidden'))
        """
    )
    assert out.split() == ["fake", "False"]


def test_loading_without_torch_fails(run_python):
    out = run_python(
        """
        import sys
        sys.modules['torch'] = None
        try:
            import kinetrack
        except ImportError as e:
            print('ImportError', 'kinetrack' in sys.modules)
        """
    )
    assert out.split() == ["ImportError", "False"]


def test_names_resolve_at_call_time(monkeypatch):
    calls = []

    class FakeNp:
        def array(self, v):
            calls.append(v)
            return "fake"

    monkeypatch.setattr(math_utils, "np", FakeNp())
    assert math_utils.wxyz_to_xyzw([1, 2, 3, 4]) == "fake"
    assert calls == [[2, 3, 4, 1]]
    monkeypatch.delattr(math_utils, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        math_utils.xyzw_to_wxyz([1, 2, 3, 4])


def test_builtins_are_the_fallback(monkeypatch):
    import builtins

    monkeypatch.delattr(math_utils, "np")
    monkeypatch.setattr(builtins, "np", np, raising=False)
    assert math_utils.wxyz_to_xyzw([1.0, 0, 0, 0]).tolist() == [0, 0, 0, 1.0]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: math_utils.quat_inv(), "quat_inv() missing 1 required positional argument: 'q'"),
        (
            lambda: math_utils.quat_mul(),
            "quat_mul() missing 2 required positional arguments: 'q1' and 'q2'",
        ),
        (
            lambda: math_utils.reset_pose(1),
            "reset_pose() missing 3 required positional arguments: 'q_odom', 'p_offset', and 'q_offset'",
        ),
        (
            lambda: math_utils.quat_inv(1, 2, 3),
            "quat_inv() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda: math_utils.wxyz_to_xyzw(1, 2),
            "wxyz_to_xyzw() takes 1 positional argument but 2 were given",
        ),
        (lambda: math_utils.quat_inv(1, q=1), "quat_inv() got multiple values for argument 'q'"),
        (lambda: math_utils.quat_inv(1, e=1), "quat_inv() got an unexpected keyword argument 'e'"),
        (
            lambda: math_utils.TransformAlignment(1, 2, 3, 4, 5),
            "TransformAlignment.__init__() takes from 1 to 5 positional arguments but 6 were given",
        ),
        (
            lambda: math_utils.TransformAlignment().align_quat(),
            "TransformAlignment.align_quat() missing 1 required positional argument: 'quat'",
        ),
        (
            lambda: math_utils.TransformAlignment().align_pos(1, 2),
            "TransformAlignment.align_pos() takes 2 positional arguments but 3 were given",
        ),
    ],
)
def test_argument_errors_use_the_interpreters_texts(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
