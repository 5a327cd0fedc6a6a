"""Wbt_env: the robot tables, motion loading, the per-step properties, reset and alignment."""

import inspect
import logging
import math
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import kinetrack
import math_utils
from kinetrack import Wbt_env
from motions import MEMBERS, archive_path, motion_data, write_motion

ANCHOR = 15  # body_index[motion_anchor_body_index[0]]
BASE_BODY = 7  # the body reset() takes the base from


@pytest.fixture
def motion(tmp_path):
    return write_motion(tmp_path, frames=30, seed=1)


@pytest.fixture
def env(tmp_path, motion):
    return Wbt_env(str(tmp_path))


# --- the robot tables -----------------------------------------------------------

SEQUENTIAL = [
    "left_hip_pitch_joint",
    "left_hip_roll_joint",
    "left_hip_yaw_joint",
    "left_knee_joint",
    "left_ankle_pitch_joint",
    "left_ankle_roll_joint",
    "right_hip_pitch_joint",
    "right_hip_roll_joint",
    "right_hip_yaw_joint",
    "right_knee_joint",
    "right_ankle_pitch_joint",
    "right_ankle_roll_joint",
    "waist_yaw_joint",
    "waist_roll_joint",
    "waist_pitch_joint",
    "left_shoulder_pitch_joint",
    "left_shoulder_roll_joint",
    "left_shoulder_yaw_joint",
    "left_elbow_joint",
    "left_wrist_roll_joint",
    "left_wrist_pitch_joint",
    "left_wrist_yaw_joint",
    "right_shoulder_pitch_joint",
    "right_shoulder_roll_joint",
    "right_shoulder_yaw_joint",
    "right_elbow_joint",
    "right_wrist_roll_joint",
    "right_wrist_pitch_joint",
    "right_wrist_yaw_joint",
]
TARGET_INDICES_JOINT = [
    0,
    6,
    12,
    1,
    7,
    13,
    2,
    8,
    14,
    3,
    9,
    15,
    22,
    4,
    10,
    16,
    23,
    5,
    11,
    17,
    24,
    18,
    25,
    19,
    26,
    20,
    27,
    21,
    28,
]
TARGET_INDICES_ACTION = [
    0,
    3,
    6,
    9,
    13,
    17,
    1,
    4,
    7,
    10,
    14,
    18,
    2,
    5,
    8,
    11,
    15,
    19,
    21,
    23,
    25,
    27,
    12,
    16,
    20,
    22,
    24,
    26,
    28,
]
TARGET_INDICES = [
    1,
    2,
    9,
    15,
    3,
    10,
    16,
    4,
    11,
    17,
    5,
    12,
    19,
    27,
    6,
    13,
    20,
    28,
    7,
    14,
    21,
    29,
    22,
    30,
    23,
    31,
    24,
    32,
    25,
    33,
]
TARGET_INDICES_E = [
    1,
    2,
    8,
    14,
    3,
    9,
    15,
    4,
    10,
    16,
    5,
    11,
    17,
    24,
    6,
    12,
    18,
    25,
    7,
    13,
    19,
    26,
    20,
    27,
    21,
    28,
    22,
    29,
    23,
    30,
]
KP = [
    120,
    120,
    120,
    150,
    40,
    40,
    120,
    120,
    120,
    150,
    40,
    40,
    40.179237,
    200,
    200,
    40,
    40,
    40,
    40,
    20,
    20,
    40,
    40,
    40,
    40,
    40,
    20,
    20,
    40,
]
EFFORT_LISTED = [
    88.0,
    88.0,
    88.0,
    139.0,
    139.0,
    50.0,
    88.0,
    88.0,
    50.0,
    139.0,
    139.0,
    25.0,
    25.0,
    50.0,
    50.0,
    25.0,
    25.0,
    50.0,
    50.0,
    25.0,
    25.0,
    25.0,
    25.0,
    25.0,
    25.0,
    5.0,
    5.0,
    5.0,
    5.0,
]
EFFORT_SEQUENTIAL = [
    88.0,
    139.0,
    88.0,
    139.0,
    50.0,
    50.0,
    88.0,
    139.0,
    88.0,
    139.0,
    50.0,
    50.0,
    88.0,
    50.0,
    50.0,
    25.0,
    25.0,
    25.0,
    25.0,
    25.0,
    5.0,
    5.0,
    25.0,
    25.0,
    25.0,
    25.0,
    25.0,
    5.0,
    5.0,
]

ARRAYS = {  # name: (dtype, shape)
    "action_scales": (np.float64, (29,)),
    "default_joint_pos": (np.float64, (29,)),
    "default_joint_vel": (np.float64, (29,)),
    "kp": (np.float64, (29,)),
    "kd": (np.float64, (29,)),
    "effort_limit_sim": (np.float64, (29,)),
    "action_min_a": (np.float32, (29,)),
    "action_max_a": (np.float32, (29,)),
    "kp_a": (np.float32, (29,)),
    "kd_a": (np.float32, (29,)),
    "effort_limit": (np.float32, (1, 29)),
}
LISTS = {  # name: (element type, length)
    "action_min": (float, 29),
    "action_max": (float, 29),
    "orig_names_joint": (str, 29),
    "target_names_action": (str, 29),
    "target_names_joint": (str, 29),
    "orig_names_action": (str, 29),
    "target_indices_joint": (int, 29),
    "target_indices_action": (int, 29),
    "orig_names": (str, 35),
    "orig_names_e": (str, 31),
    "target_names": (str, 30),
    "target_indices": (int, 30),
    "target_indices_e": (int, 30),
    "body_index": (int, 14),
    "motion_anchor_body_index": (int, 1),
    "robot_anchor_body_index": (int, 1),
}
DICTS = {"name_to_idx": 35, "name_to_idx_e": 31, "name_to_idx_joint": 29, "name_to_idx_action": 29}


@pytest.mark.parametrize("name", ARRAYS)
def test_array_tables(env, name):
    dtype, shape = ARRAYS[name]
    value = getattr(env, name)
    assert type(value) is np.ndarray and value.dtype == dtype and value.shape == shape


@pytest.mark.parametrize("name", LISTS)
def test_list_tables(env, name):
    kind, length = LISTS[name]
    value = getattr(env, name)
    assert type(value) is list and len(value) == length
    assert all(type(v) is kind for v in value)


@pytest.mark.parametrize("name", DICTS)
def test_dict_tables(env, name):
    d = getattr(env, name)
    source = {
        "name_to_idx": "orig_names",
        "name_to_idx_e": "orig_names_e",
        "name_to_idx_joint": "orig_names_joint",
        "name_to_idx_action": "orig_names_action",
    }
    assert len(d) == DICTS[name]
    assert list(d.items()) == [(n, i) for i, n in enumerate(getattr(env, source[name]))]


def test_joint_orders_and_permutations(env):
    assert env.orig_names_joint == SEQUENTIAL == env.target_names_action
    assert env.orig_names_joint is not env.target_names_action
    assert env.target_names_joint == env.orig_names_action
    assert env.target_names_joint is not env.orig_names_action
    assert env.target_indices_joint == TARGET_INDICES_JOINT
    assert env.target_indices_action == TARGET_INDICES_ACTION
    x = np.arange(29)
    assert x[env.target_indices_joint][env.target_indices_action].tolist() == list(range(29))
    assert x[env.target_indices_action][env.target_indices_joint].tolist() == list(range(29))
    assert [env.orig_names_joint[i] for i in env.target_indices_joint] == env.target_names_joint
    assert env.name_to_idx_action["waist_yaw_joint"] == 2
    assert env.name_to_idx_joint["waist_yaw_joint"] == 12


def test_body_tables(env):
    assert env.orig_names[0] == env.orig_names_e[0] == "world"
    assert env.orig_names[-1] == "right_rubber_hand" and env.name_to_idx["right_rubber_hand"] == 34
    extras = {"pelvis_contour_link", "imu_in_torso", "left_rubber_hand", "right_rubber_hand"}
    assert [n for n in env.orig_names if n not in extras] == env.orig_names_e
    assert env.target_indices == TARGET_INDICES and env.target_indices_e == TARGET_INDICES_E
    assert [env.orig_names[i] for i in env.target_indices] == env.target_names
    assert env.name_to_idx_e["torso_link"] == 16 == env.robot_anchor_body_index[0]
    assert env.body_index == [0, 2, 4, 6, 8, 10, 12, 15, 17, 19, 22, 24, 26, 29]
    assert env.motion_anchor_body_index == [7] and env.robot_anchor_body_index == [16]
    named = [env.orig_names_e[1:][i] for i in env.body_index]
    assert named[7] == "torso_link" and named[0] == "pelvis"


def test_joint_constants(env):
    assert env.kp.tolist() == KP
    assert env.kd[12] == 2.5578897 and env.kd[0] == 5.0 and env.kd[-1] == 1.0
    assert env.action_scales.tolist() == [0.25] * 29
    assert env.default_joint_vel.tolist() == [0.0] * 29
    assert env.default_joint_pos[[0, 3, 4, 16, 18, 23]].tolist() == [
        -0.312,
        0.669,
        -0.363,
        0.2,
        -0.3,
        -0.2,
    ]
    # positions that deliberately differ from the joint catalogue
    assert (env.action_min[5], env.action_max[5]) == (-0.262, 0.262)
    assert (env.action_min[11], env.action_max[11]) == (-0.2625, 0.2625)
    assert (env.action_min[12], env.action_max[12]) == (-3.43, 2.382)
    assert (env.action_min[13], env.action_min[14]) == (-0.314, -0.488)
    assert (env.kp[19], env.action_min[19], env.kp[21], env.action_max[21]) == (
        20,
        -2.556,
        40,
        0.724,
    )
    assert env.action_min[3] == 0.0 and env.action_max[18] == 0.0
    assert math.copysign(1, env.action_min[3]) == 1


def test_float32_copies_and_effort_limits(env):
    for name in ("action_min", "action_max", "kp", "kd"):
        copy = getattr(env, name + "_a")
        assert copy.tolist() == [float(np.float32(v)) for v in getattr(env, name)]
    assert env.kp_a[12] == np.float32(40.179237)
    assert env.effort_limit[0].tolist() == EFFORT_LISTED
    assert env.effort_limit_sim.tolist() == EFFORT_SEQUENTIAL
    assert env.effort_limit_sim.tolist() == np.array(EFFORT_LISTED)[TARGET_INDICES_ACTION].tolist()


def test_time_steps(env):
    assert env.sim_decimation == 4 and type(env.sim_decimation) is int
    assert env.sim_dt == 0.005 and env.control_dt == 0.02 and type(env.control_dt) is float


def test_every_table_belongs_to_one_instance(tmp_path, env):
    other = Wbt_env(str(tmp_path))
    tables = [
        k
        for k, v in vars(env).items()
        if isinstance(v, (list, dict, np.ndarray)) and not k.startswith("stand_")
    ]
    assert len(tables) == len(ARRAYS) + len(LISTS) + len(DICTS)
    for name in tables:
        assert getattr(env, name) is not getattr(other, name), name
        if isinstance(getattr(env, name), np.ndarray):
            assert not np.shares_memory(getattr(env, name), getattr(other, name))
    env.body_index.append(99)
    assert len(other.body_index) == 14


def test_attribute_creation_order(env):
    names = list(vars(env))
    assert names[:3] == ["body_index", "motion_anchor_body_index", "robot_anchor_body_index"]
    assert names[names.index("control_dt") :] == [
        "control_dt",
        "file",
        "current_dir",
        "time_steps",
        "motion",
        *(
            "stand" + s
            for s in (
                "_fps",
                "_joint_pos",
                "_joint_vel",
                "_body_pos_w",
                "_body_quat_w",
                "_body_lin_vel_w",
                "_body_ang_vel_w",
                "_time_step_total",
            )
        ),
        "motion_init_align",
    ]


# --- class shape --------------------------------------------------------------------

MEMBER_ORDER = [
    "__init__",
    "load_motion",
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
    "update_time_steps",
    "reset",
]
PROPERTIES = MEMBER_ORDER[2:14]


def test_class_shape():
    assert Wbt_env.__bases__ == (object,) and Wbt_env.__doc__ is None
    assert Wbt_env.__module__ == "kinetrack" and Wbt_env.__qualname__ == "Wbt_env"
    ns = [n for n in vars(Wbt_env) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert ns == MEMBER_ORDER
    for name in MEMBER_ORDER:
        member = vars(Wbt_env)[name]
        if name in PROPERTIES:
            assert type(member) is property and member.fset is None and member.fdel is None
            assert member.__doc__ is None
            member = member.fget
        assert member.__qualname__ == "Wbt_env." + name and member.__doc__ is None
    assert str(inspect.signature(Wbt_env)) == "(current_dir, file='stand', time_steps=0)"
    env = Wbt_env.__new__(Wbt_env)
    assert str(inspect.signature(env.update_time_steps)) == "(step)"


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_are_read_only(env, name):
    with pytest.raises(AttributeError):
        setattr(env, name, 1)
    with pytest.raises(AttributeError):
        delattr(env, name)


def test_constructor_arguments(tmp_path, motion):
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'current_dir'"):
        Wbt_env()
    write_motion(tmp_path, "walk", frames=5)
    env = Wbt_env(current_dir=str(tmp_path), file="walk", time_steps=3)
    assert (env.file, env.current_dir, env.time_steps) == ("walk", str(tmp_path), 3)
    assert env.walk_time_step_total == 5 and not hasattr(env, "stand_fps")


# --- loading --------------------------------------------------------------------------


def test_default_motion_is_loaded(env, motion):
    assert env.time_steps == 0 and env.file == "stand"
    for member in MEMBERS:
        np.testing.assert_array_equal(getattr(env, "stand_" + member), motion[member])
    assert env.stand_time_step_total == 30 and type(env.stand_time_step_total) is int
    assert sorted(env.motion.files) == sorted(MEMBERS)


@pytest.mark.parametrize(
    "directory", [lambda p: Path(p), lambda p: str(p) + "/"], ids=["path-object", "trailing-slash"]
)
def test_path_is_formed_from_the_text_of_current_dir(tmp_path, motion, directory):
    env = Wbt_env(directory(tmp_path))
    assert env.stand_time_step_total == 30


def test_load_opens_exactly_the_named_archive(tmp_path, monkeypatch, motion):
    seen = []
    real = np.load

    class Np:
        def __getattr__(self, name):
            return getattr(np, name)

        def load(self, path):
            seen.append(path)
            return real(path)

    monkeypatch.setattr(kinetrack, "np", Np())
    Wbt_env(str(tmp_path) + "/")
    assert seen == [str(tmp_path) + "//assets/motion_npz/stand.npz"]


def per_motion(env, name="stand"):
    return [k[len(name) :] for k in vars(env) if k.startswith(name + "_")]


SUFFIXES = [
    "_fps",
    "_joint_pos",
    "_joint_vel",
    "_body_pos_w",
    "_body_quat_w",
    "_body_lin_vel_w",
    "_body_ang_vel_w",
    "_time_step_total",
]


@pytest.mark.parametrize(
    "drop,kept",
    [(("fps",), 0), (("body_quat_w",), 4), (("joint_vel",), 2), (("body_ang_vel_w",), 6)],
)
def test_partial_archive_keeps_what_was_read(tmp_path, drop, kept):
    write_motion(tmp_path, drop=drop)
    env = Wbt_env(str(tmp_path))
    assert per_motion(env) == SUFFIXES[:kept]
    assert hasattr(env, "motion") and hasattr(env, "motion_init_align")


def write_object_member(root):
    data = motion_data(frames=4)
    data["joint_vel"] = np.array([object(), 1], dtype=object)
    path = archive_path(root)
    path.parent.mkdir(parents=True)
    np.savez(path, **data)


@pytest.mark.parametrize(
    "make,has_motion,kept",
    [
        (lambda root: None, False, 0),
        (
            lambda root: (
                archive_path(root).parent.mkdir(parents=True),
                archive_path(root).write_bytes(b"not an archive at all"),
            ),
            False,
            0,
        ),
        (
            lambda root: (
                archive_path(root).parent.mkdir(parents=True),
                np.save(archive_path(root).with_suffix(".npy"), np.zeros(3)),
                archive_path(root).with_suffix(".npy").rename(archive_path(root)),
            ),
            True,
            0,
        ),
        (write_object_member, True, 2),
    ],
    ids=["missing", "not-an-archive", "plain-npy", "object-array"],
)
def test_bad_archives_are_given_up_silently(tmp_path, make, has_motion, kept, caplog):
    make(tmp_path)
    caplog.set_level(logging.DEBUG)
    env = Wbt_env(str(tmp_path))
    assert hasattr(env, "motion") is has_motion
    assert per_motion(env) == SUFFIXES[:kept]
    assert [r.getMessage() for r in caplog.records] == [
        "base set to pos: [0. 0. 0.], quat: [0. 0. 0. 1.]"
    ]
    # (no `as e`: a traceback cycle would leave the open archive to the collector)
    with pytest.raises(
        AttributeError, match="^'Wbt_env' object has no attribute 'stand_body_pos_w'$"
    ):
        env.body_pos_w


def test_missing_archive_every_property_names_its_attribute(tmp_path):
    env = Wbt_env(str(tmp_path / "nowhere"))
    suffix = {
        "command": "_joint_pos",
        "anchor_pos_w": "_body_pos_w",
        "anchor_pos_w0": "_body_pos_w",
        "anchor_quat_w": "_body_quat_w",
        "anchor_lim_vel_w": "_body_lin_vel_w",
        "anchor_ang_vel_w": "_body_ang_vel_w",
    }
    for name in PROPERTIES:
        with pytest.raises(AttributeError) as e:
            getattr(env, name)
        attr = "stand" + suffix.get(name, "_" + name)
        assert str(e.value) == f"'Wbt_env' object has no attribute '{attr}'"
        assert e.value.name == attr and e.value.obj is env
    env.time_steps = 5
    with pytest.raises(AttributeError, match="'stand_body_pos_w'"):
        env.reset()
    assert env.time_steps == 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, NameError, MemoryError])
def test_load_catches_every_exception(tmp_path, monkeypatch, exc):
    class Np:
        def __getattr__(self, name):
            return getattr(np, name)

        def load(self, path):
            raise exc("boom")

    monkeypatch.setattr(kinetrack, "np", Np())
    env = Wbt_env(str(tmp_path))
    assert not hasattr(env, "motion")
    assert env.load_motion() is None


def test_load_without_np_in_the_module_is_silent(tmp_path, monkeypatch, env):
    write_motion(tmp_path, "walk", frames=3)
    env.file = "walk"
    monkeypatch.delattr(kinetrack, "np")
    assert env.load_motion() is None
    assert per_motion(env, "walk") == [] and env.motion.fid.name.endswith("stand.npz")
    with pytest.raises(NameError):  # the tables need NumPy: that failure propagates
        Wbt_env(str(tmp_path))


def test_switching_motion_by_file(tmp_path, env, motion):
    walk = write_motion(tmp_path, "walk", frames=7, seed=9)
    env.file = "walk"
    with pytest.raises(AttributeError, match="'walk_joint_pos'"):
        env.joint_pos
    assert env.load_motion() is None
    np.testing.assert_array_equal(env.joint_pos, walk["joint_pos"][0])
    assert env.walk_time_step_total == 7 and env.stand_time_step_total == 30
    assert env.motion.fid.name.endswith("walk.npz")


# --- properties -------------------------------------------------------------------------

PLAIN = ["joint_pos", "joint_vel", "body_pos_w", "body_quat_w", "body_lin_vel_w", "body_ang_vel_w"]


@pytest.mark.parametrize("step", [0, 7, 29, -1, -30])
def test_plain_properties_are_views_of_the_step(env, motion, step):
    env.update_time_steps(step)
    for name in PLAIN:
        value = getattr(env, name)
        stored = getattr(env, "stand_" + name)
        np.testing.assert_array_equal(value, motion[name][step])
        assert value.dtype == stored.dtype and np.shares_memory(value, stored)
    j = motion["joint_pos"].shape[1]
    cmd = env.command
    assert cmd.shape == (2 * j,)
    np.testing.assert_array_equal(
        cmd, np.concatenate([motion["joint_pos"][step], motion["joint_vel"][step]])
    )


def test_writes_through_views_but_not_through_command(env):
    cmd = env.command
    cmd[:] = 123.0
    assert not (env.command == 123.0).any()
    env.joint_pos[0] = -7.5
    assert env.stand_joint_pos[0, 0] == -7.5 and env.command[0] == -7.5


@pytest.mark.parametrize("step", [0, 11, -1])
def test_anchor_properties_before_reset(env, motion, step):
    env.update_time_steps(step)
    for name, member in [
        ("anchor_pos_w0", "body_pos_w"),
        ("anchor_lim_vel_w", "body_lin_vel_w"),
        ("anchor_ang_vel_w", "body_ang_vel_w"),
    ]:
        value = getattr(env, name)
        np.testing.assert_array_equal(value, motion[member][step, [ANCHOR]])
        assert value.shape == (1, 3) and not np.shares_memory(
            value, getattr(env, "stand_" + member)
        )
    pos = env.anchor_pos_w
    assert pos.shape == (3,)
    np.testing.assert_array_equal(pos, env.anchor_pos_w0[0])
    q = motion["body_quat_w"][step, ANCHOR]
    quat = env.anchor_quat_w
    assert quat.shape == (4,)
    np.testing.assert_allclose(quat, np.r_[q[1:], q[0]] / np.linalg.norm(q), rtol=0, atol=1e-15)


def expected_aligned(motion, step):
    """The anchor pose relative to body 7's heading and ground position at step 0."""
    wxyz = motion["body_quat_w"][0, BASE_BODY]
    yaw = Rotation.from_quat(np.r_[wxyz[1:], wxyz[0]]).as_euler("xyz")[2]
    base = Rotation.from_euler("z", yaw)
    ground = motion["body_pos_w"][0, BASE_BODY] * [1, 1, 0]
    pos = base.inv().apply(motion["body_pos_w"][step, ANCHOR] - ground)
    q = motion["body_quat_w"][step, ANCHOR]
    quat = (base.inv() * Rotation.from_quat(np.r_[q[1:], q[0]])).as_quat()
    return pos, quat


def assert_same_rotation(q1, q2):
    assert min(np.abs(q1 - q2).max(), np.abs(q1 + q2).max()) < 1e-12


@pytest.mark.parametrize("step", [0, 5, -1])
def test_alignment_after_reset(env, motion, step, caplog):
    caplog.set_level(logging.INFO, logger="math_utils")
    env.update_time_steps(17)
    assert env.reset() is None
    assert env.time_steps == 0
    assert len(caplog.records) == 1 and caplog.records[0].getMessage().startswith(
        "base set to pos: [["
    )
    env.update_time_steps(step)
    pos, quat = expected_aligned(motion, step)
    np.testing.assert_allclose(env.anchor_pos_w, pos, rtol=0, atol=1e-12)
    assert env.anchor_pos_w[2] == pytest.approx(motion["body_pos_w"][step, ANCHOR, 2], abs=1e-12)
    assert_same_rotation(env.anchor_quat_w, quat)
    # the raw anchor quantities ignore the base, and the recording is untouched
    np.testing.assert_array_equal(env.anchor_pos_w0, motion["body_pos_w"][step, [ANCHOR]])
    np.testing.assert_array_equal(env.anchor_lim_vel_w, motion["body_lin_vel_w"][step, [ANCHOR]])
    np.testing.assert_array_equal(env.stand_body_pos_w, motion["body_pos_w"])


def test_reset_hands_fresh_copies_by_keyword(tmp_path, monkeypatch, motion):
    calls = []

    class Recording(math_utils.TransformAlignment):
        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))
            super().__init__(*args, **kwargs)

        def set_base(self, *args, **kwargs):
            calls.append(("set_base", args, kwargs))
            super().set_base(*args, **kwargs)

    monkeypatch.setattr(kinetrack, "TransformAlignment", Recording)
    env = Wbt_env(str(tmp_path))
    assert type(env.motion_init_align) is Recording
    assert calls[0] == ("init", (), {"yaw_only": True, "xy_only": True})
    calls.clear()
    env.reset()
    ((kind, args, kwargs),) = calls
    assert kind == "set_base" and args == () and list(kwargs) == ["quat", "pos"]
    q, p = kwargs["quat"], kwargs["pos"]
    assert q.shape == (1, 4) and p.shape == (1, 3) and p[0, 2] == 0.0
    w = motion["body_quat_w"][0, BASE_BODY]
    np.testing.assert_array_equal(q[0], np.r_[w[1:], w[0]])
    assert not np.shares_memory(p, env.stand_body_pos_w) and not np.shares_memory(
        q, env.stand_body_quat_w
    )
    assert env.stand_body_pos_w[0, BASE_BODY, 2] == motion["body_pos_w"][0, BASE_BODY, 2]


def test_body_index_and_anchor_index_roles(env, motion):
    env.body_index = list(env.body_index)
    env.body_index[7] = 20
    env.reset()
    base = env.motion_init_align.p_base.copy()
    np.testing.assert_array_equal(env.anchor_pos_w0, motion["body_pos_w"][0, [20]])
    env.body_index[7] = 15
    env.motion_anchor_body_index = [3]
    env.reset()
    assert not np.array_equal(env.motion_init_align.p_base, base)
    np.testing.assert_array_equal(
        env.motion_init_align.p_base[0, :2], motion["body_pos_w"][0, 3, :2]
    )
    np.testing.assert_array_equal(env.anchor_pos_w0, motion["body_pos_w"][0, [6]])


def test_steps_outside_the_recording(env, motion):
    assert env.update_time_steps(30) is None
    for name in PROPERTIES:
        with pytest.raises(IndexError):
            getattr(env, name)
    env.update_time_steps(-31)
    with pytest.raises(IndexError):
        env.anchor_quat_w
    env.update_time_steps("not a step")
    assert env.time_steps == "not a step"
    with pytest.raises(IndexError):
        env.joint_pos
    env.update_time_steps(-1)
    np.testing.assert_array_equal(env.body_pos_w, motion["body_pos_w"][-1])


def test_twenty_body_recording(tmp_path):
    data = write_motion(tmp_path, bodies=20, frames=6)
    env = Wbt_env(str(tmp_path))
    env.update_time_steps(2)
    np.testing.assert_array_equal(env.body_quat_w, data["body_quat_w"][2])
    env.reset()
    np.testing.assert_array_equal(env.motion_init_align.p_base[0, :2], data["body_pos_w"][0, 7, :2])
    for name in (
        "anchor_pos_w",
        "anchor_pos_w0",
        "anchor_quat_w",
        "anchor_lim_vel_w",
        "anchor_ang_vel_w",
    ):
        with pytest.raises(IndexError):
            getattr(env, name)
    np.testing.assert_array_equal(env.stand_body_pos_w, data["body_pos_w"])


def test_float32_recording_keeps_its_element_type(tmp_path):
    data = {k: v.astype(np.float32) for k, v in motion_data(frames=4).items()}
    write_motion(tmp_path, data=data)
    env = Wbt_env(str(tmp_path))
    assert env.joint_pos.dtype == env.command.dtype == env.anchor_pos_w0.dtype == np.float32
    np.testing.assert_array_equal(env.anchor_lim_vel_w, data["body_lin_vel_w"][0, [ANCHOR]])
    env.reset()
    assert env.anchor_pos_w.shape == (3,) and env.anchor_quat_w.shape == (4,)


def test_anchor_with_zero_quaternion_raises_the_librarys_error(tmp_path):
    data = motion_data(frames=3)
    data["body_quat_w"][1, ANCHOR] = 0.0
    write_motion(tmp_path, data=data)
    env = Wbt_env(str(tmp_path))
    env.update_time_steps(1)
    with pytest.raises(ValueError, match="zero norm"):
        env.anchor_quat_w
