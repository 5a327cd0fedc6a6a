"""The joint catalogue (JointArea, JointInfo, robot_model) and the module's own names."""

import dataclasses
import enum
import math
from typing import Dict, List

import pytest

import kinetrack
from kinetrack import JointArea, JointInfo, robot_model


def test_joint_area_is_a_plain_enum():
    assert list(JointArea) == [JointArea.HEAD, JointArea.ARM, JointArea.WAIST, JointArea.LEG]
    assert type(JointArea) is enum.EnumMeta and JointArea.__bases__ == (enum.Enum,)
    assert not issubclass(JointArea, str)
    assert JointArea.__module__ == "kinetrack" and JointArea.__qualname__ == "JointArea"
    for member in JointArea:
        assert member.value == member.name and member != member.value
        assert JointArea(member.value) is member is JointArea[member.name]
    assert {JointArea.LEG: 1}[JointArea("LEG")] == 1
    with pytest.raises(ValueError):
        JointArea("leg")


def test_joint_info_record():
    assert JointInfo.__module__ == "kinetrack" and JointInfo.__qualname__ == "JointInfo"
    assert JointInfo.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(JointInfo)] == [
        ("name", str),
        ("lower_limit", float),
        ("upper_limit", float),
        ("kp", float),
        ("kd", float),
    ]
    assert JointInfo.__match_args__ == ("name", "lower_limit", "upper_limit", "kp", "kd")
    r = JointInfo("j", 1, 2, 3, kd=4)
    assert (r.lower_limit, type(r.lower_limit)) == (1, int)
    assert repr(r) == "JointInfo(name='j', lower_limit=1, upper_limit=2, kp=3, kd=4)"
    assert r == JointInfo("j", 1, 2, 3, 4) and r != ("j", 1, 2, 3, 4)
    with pytest.raises(TypeError):
        JointInfo("j", 1, 2, 3)
    with pytest.raises(TypeError):
        hash(r)
    with pytest.raises(TypeError):
        r < r
    r.kp = 10.0
    assert r.kp == 10.0


def test_robot_model_layout():
    assert list(robot_model) == [JointArea.LEG, JointArea.WAIST, JointArea.ARM, JointArea.HEAD]
    assert [len(v) for v in robot_model.values()] == [12, 3, 14, 2]
    records = [r for rows in robot_model.values() for r in rows]
    assert len({r.name for r in records}) == 31 and len({id(r) for r in records}) == 31
    assert all(type(r) is JointInfo for r in records)
    for r in records:
        for v in (r.lower_limit, r.upper_limit, r.kp, r.kd):
            assert type(v) is float
    waist = robot_model[JointArea.WAIST]
    assert [r.name for r in waist] == ["waist_yaw_joint", "waist_pitch_joint", "waist_roll_joint"]
    assert waist[0] == JointInfo("waist_yaw_joint", -3.4296, 2.3824, 40.179237, 2.5578897)
    assert [r.name for r in robot_model[JointArea.HEAD]] == ["head_pitch_joint", "head_yaw_joint"]


@pytest.mark.parametrize(
    "area,index,expected",
    [
        ("LEG", 0, ("left_hip_pitch_joint", -2.704, 2.556, 120.0, 5.0)),
        ("LEG", 5, ("left_ankle_roll_joint", -0.2625, 0.2625, 40.0, 2.0)),
        ("LEG", 8, ("right_hip_yaw_joint", -3.43, 1.684, 120.0, 5.0)),
        ("WAIST", 2, ("waist_roll_joint", -0.488, 0.488, 200.0, 2.0)),
        ("ARM", 4, ("left_wrist_yaw_joint", -2.556, 2.556, 20.0, 1.0)),
        ("ARM", 6, ("left_wrist_roll_joint", -1.571, 0.724, 40.0, 1.0)),
        ("ARM", 13, ("right_wrist_roll_joint", -0.724, 1.571, 40.0, 1.0)),
        ("HEAD", 1, ("head_yaw_joint", -0.61087, 0.61087, 20.0, 2.0)),
    ],
)
def test_robot_model_rows(area, index, expected):
    assert dataclasses.astuple(robot_model[JointArea[area]][index]) == expected


def test_zero_limits_are_positive_float_zeros():
    by_name = {r.name: r for rows in robot_model.values() for r in rows}
    for value in (
        by_name["left_knee_joint"].lower_limit,
        by_name["right_knee_joint"].lower_limit,
        by_name["left_elbow_joint"].upper_limit,
        by_name["right_elbow_joint"].upper_limit,
    ):
        assert type(value) is float and value == 0.0 and math.copysign(1.0, value) == 1.0


def test_module_annotations_and_doc():
    assert kinetrack.__doc__ is None
    assert kinetrack.__annotations__ == {"robot_model": Dict[JointArea, List[JointInfo]]}


def test_public_names_in_binding_order(run_python):
    out = run_python(
        """
        import kinetrack
        print(' '.join(n for n in vars(kinetrack) if not n.startswith('_')))
        print(list(kinetrack.__annotations__))
        """
    )
    names, annotations = out.splitlines()
    names = names.split()
    assert names[0] == "np" and names[-8:] == [
        "Enum",
        "dataclass",
        "List",
        "Dict",
        "JointArea",
        "JointInfo",
        "robot_model",
        "Wbt_env",
    ]
    assert names.count("np") == 1 and len(names) == 30 + 8
    assert annotations == "['robot_model']"


def test_catalogue_is_rebuilt_by_a_new_set_up(run_python):
    out = run_python(
        """
        import sys, kinetrack
        first = kinetrack
        del sys.modules['kinetrack']
        import kinetrack
        assert kinetrack.JointArea is not first.JointArea
        new, old = (m.robot_model[m.JointArea.LEG][0] for m in (kinetrack, first))
        assert new != old and repr(new) == repr(old)  # records of two distinct classes
        assert kinetrack.Wbt_env is not first.Wbt_env
        print(kinetrack.Wbt_env.__module__, len(kinetrack.__annotations__))
        """
    )
    assert out.split() == ["kinetrack", "1"]
