"""TransformAlignment: base setting, yaw-only and horizontal-only modes, alignment."""

import inspect
import logging

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import math_utils
from math_utils import TransformAlignment


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO, logger="math_utils")
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "math_utils"]


def test_default_base_and_log(records):
    t = TransformAlignment()
    assert isinstance(t.R_base, Rotation) and t.R_base.single
    np.testing.assert_array_equal(t.R_base.as_quat(), [0, 0, 0, 1])
    assert t.p_base.dtype == np.float64 and t.p_base.tolist() == [0, 0, 0]
    assert messages(records) == ["base set to pos: [0. 0. 0.], quat: [0. 0. 0. 1.]"]
    assert list(vars(t)) == ["yaw_only", "xy_only", "R_base", "p_base"]


def test_class_shape():
    assert (
        TransformAlignment.__doc__
        == "Align rotation and/or translation relative to a base reference."
    )
    assert TransformAlignment.__bases__ == (object,)
    members = [n for n in vars(TransformAlignment) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "__init__",
        "set_base",
        "align_quat",
        "align_xyz",
        "align_pos",
        "align_transform",
    ]
    assert (
        TransformAlignment.align_quat.__doc__
        == "Align rotation relative to base. Input/Output: [x,y,z,w]"
    )
    assert TransformAlignment.align_xyz.__doc__ == "Align a vector ignoring translation"
    assert TransformAlignment.align_transform.__doc__ == "Full SE3 alignment, returns (quat, pos)"
    assert TransformAlignment.set_base.__doc__ is None
    assert (
        str(inspect.signature(TransformAlignment))
        == "(quat=None, pos=None, yaw_only=False, xy_only=False)"
    )
    assert str(inspect.signature(TransformAlignment().align_transform)) == "(quat, pos)"
    assert TransformAlignment.align_pos.__qualname__ == "TransformAlignment.align_pos"


def test_default_base_alignment_returns_new_arrays():
    t = TransformAlignment()
    q = np.array([0.0, 0.6, 0.0, 0.8])
    out = t.align_quat(q)
    np.testing.assert_allclose(out, q, atol=1e-15)
    assert out is not q
    p = np.array([1.0, 2.0, 3.0])
    pos = t.align_pos(p)
    assert pos.tolist() == [1, 2, 3] and pos is not p


def test_yaw_only_keeps_heading_single_and_stack():
    q = Rotation.from_euler("xyz", [0.1, 0.2, 0.3]).as_quat()
    expected = [0, 0, np.sin(0.15), np.cos(0.15)]
    t = TransformAlignment(q, yaw_only=True)
    assert t.R_base.single
    np.testing.assert_allclose(t.R_base.as_quat(), expected, atol=1e-12)
    t.set_base(q[None, :])
    assert not t.R_base.single and len(t.R_base) == 1
    np.testing.assert_allclose(t.R_base.as_quat(), [expected], atol=1e-12)


def test_xy_only_writes_into_a_shared_float64_array():
    p = np.array([1.0, 2.0, 3.0])
    t = TransformAlignment(pos=p, xy_only=True)
    assert t.p_base is p and p.tolist() == [1, 2, 0]
    row = np.array([[1.0, 2.0, 3.0]])
    t.set_base(pos=row)
    assert row.tolist() == [[1, 2, 0]] and t.align_pos(np.array([[1.0, 2.0, 5.0]])).shape == (1, 3)


@pytest.mark.parametrize(
    "pos",
    [[1.0, 2.0, 3.0], np.array([1.0, 2.0, 3.0], dtype=np.float32), np.array([1, 2, 3])],
)
def test_xy_only_leaves_other_inputs_untouched(pos):
    before = np.array(pos).tolist()
    t = TransformAlignment(pos=pos, xy_only=True)
    assert np.array(pos).tolist() == before
    assert t.p_base.dtype == np.float64 and t.p_base.tolist() == [1, 2, 0]


def test_without_xy_only_array_is_shared_and_height_kept():
    p = np.array([1.0, 2.0, 3.0])
    t = TransformAlignment(pos=p)
    assert t.p_base is p and p.tolist() == [1, 2, 3]


def test_set_base_halves_are_independent():
    t = TransformAlignment([0, 0, 1, 0], [1.0, 1.0, 1.0])
    t.set_base(quat=[0, 0, 0.6, 0.8])
    assert t.p_base.tolist() == [0, 0, 0]
    t.set_base(pos=[1.0, 2.0, 3.0])
    np.testing.assert_array_equal(t.R_base.as_quat(), [0, 0, 0, 1])


def test_switches_take_effect_at_next_set_base():
    q = Rotation.from_euler("xyz", [0.4, 0.0, 0.0]).as_quat()
    t = TransformAlignment(q)
    t.yaw_only = True
    np.testing.assert_allclose(t.R_base.as_quat(), q)
    t.set_base(q)
    np.testing.assert_allclose(t.R_base.as_quat(), [0, 0, 0, 1], atol=1e-15)


def test_alignment_formulas_against_scipy():
    rng = np.random.default_rng(1)
    qb = Rotation.random(random_state=2).as_quat()
    pb = rng.normal(size=3)
    t = TransformAlignment(qb, pb.copy())
    qs = Rotation.random(5, random_state=3).as_quat()
    ps = rng.normal(size=(5, 3))
    base = Rotation.from_quat(qb)
    np.testing.assert_allclose(t.align_quat(qs), (base.inv() * Rotation.from_quat(qs)).as_quat())
    np.testing.assert_allclose(t.align_pos(ps), base.inv().apply(ps - pb))
    np.testing.assert_allclose(t.align_xyz(ps), base.inv().apply(ps))
    q, p = t.align_transform(qs[0], ps[0])
    np.testing.assert_allclose(q, t.align_quat(qs[0]))
    np.testing.assert_allclose(p, t.align_pos(ps[0]))


@pytest.mark.parametrize(
    "base_q,arg_q,arg_p,shape_q,shape_p",
    [
        (None, (4,), (3,), (4,), (3,)),
        (None, (5, 4), (5, 3), (5, 4), (5, 3)),
        ((1, 4), (4,), (3,), (1, 4), (1, 3)),
        ((1, 4), (5, 4), (5, 3), (5, 4), (5, 3)),
        ((3, 4), (1, 4), (1, 3), (3, 4), (3, 3)),
    ],
)
def test_result_shapes(base_q, arg_q, arg_p, shape_q, shape_p):
    quat = None if base_q is None else np.tile([0, 0, 0.6, 0.8], (base_q[0], 1))
    t = TransformAlignment(quat)
    assert t.align_quat(np.tile([0, 0, 0, 1.0], arg_q[:-1] + (1,))).shape == shape_q
    assert t.align_pos(np.ones(arg_p)).shape == shape_p


def test_subclass_methods_are_used(records):
    class Sub(TransformAlignment):
        def set_base(self, quat=None, pos=None):
            self.seen = (quat, pos)

        def align_xyz(self, xyz):
            return ("xyz", xyz.tolist())

    s = Sub([0, 0, 0, 1], [1, 2, 3])
    assert s.seen == ([0, 0, 0, 1], [1, 2, 3]) and messages(records) == []
    s.p_base = np.array([1.0, 1.0, 1.0])
    assert s.align_pos([2, 2, 2]) == ("xyz", [1.0, 1.0, 1.0])


def test_failures_leave_partial_state_as_documented(records):
    t = TransformAlignment()
    old_r, old_p = t.R_base, t.p_base
    with pytest.raises(ValueError):
        t.set_base(quat=[0, 0, 0, 0])
    assert t.R_base is old_r and t.p_base is old_p
    t.xy_only = True
    records.clear()
    with pytest.raises(IndexError):
        t.set_base(quat=[0, 0, 1, 0], pos=np.array([1.0, 2.0]))
    assert t.R_base is not old_r and t.p_base is old_p and messages(records) == []


def test_missing_logger_raises_after_assignment(monkeypatch):
    t = TransformAlignment()
    monkeypatch.delattr(math_utils, "logger")
    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        t.set_base(pos=[5.0, 5.0, 5.0])
    assert t.p_base.tolist() == [5, 5, 5]


def test_message_is_formatted_even_when_filtered(monkeypatch):
    t = TransformAlignment()

    class Base:
        def as_quat(self):
            raise RuntimeError("formatted")

    class FakeR:
        @staticmethod
        def identity():
            return Base()

    logging.getLogger("math_utils").setLevel(logging.ERROR)
    try:
        monkeypatch.setattr(math_utils, "R", FakeR)
        with pytest.raises(RuntimeError, match="formatted"):
            t.set_base()
    finally:
        logging.getLogger("math_utils").setLevel(logging.NOTSET)
