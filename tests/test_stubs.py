"""The stubs in stubs/ against the live modules, for what stubtest cannot see in objects
defined in C: module names bound by imports, instance attributes and the types of their
values, enum values, and the fields of the dataclass records."""

import ast
import collections
import dataclasses
import os
import threading
import types
import typing
from pathlib import Path

import numpy as np
import pytest
import zmq
from scipy.spatial.transform import Rotation

import clock
import kinetrack
import latency
import math_utils
import rate
from motions import write_motion

STUBS = Path(__file__).resolve().parents[1] / "stubs"
MODULES = {m.__name__: m for m in (kinetrack, math_utils, clock, rate, latency)}


def stub_tree(module):
    return ast.parse((STUBS / f"{module}.pyi").read_text())


def stub_class(module, name):
    return next(n for n in stub_tree(module).body if isinstance(n, ast.ClassDef) and n.name == name)


def exported_names(module):
    """Names a type checker takes as public from the stub: definitions, assignments and
    imports re-exported in the `import x as x` form, star imports expanded."""
    names = set()
    for node in stub_tree(module).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, ast.ImportFrom) and node.names[0].name == "*":
            names |= exported_names(node.module)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(a.asname for a in node.names if a.asname == a.name.rpartition(".")[2])
    return {n for n in names if not n.startswith("_")}


@pytest.mark.parametrize("module", MODULES)
def test_stub_offers_exactly_the_public_names(module):
    runtime = {n for n in dir(MODULES[module]) if not n.startswith("_")}
    assert exported_names(module) == runtime


class _Threading:
    # threading.Lock is a factory at run time; the checker knows it as the lock type.
    Lock = type(threading.Lock())


NAMESPACE = {
    "Any": typing.Any,
    "os": os,
    "np": np,
    "zmq": zmq,
    "threading": _Threading,
    "Rotation": Rotation,
    "defaultdict": collections.defaultdict,
    "deque": collections.deque,
    "TransformAlignment": math_utils.TransformAlignment,
}


def conforms(value, annotation):
    """Whether a value is of the annotated type, as a checker reads it (int passes for float)."""
    if annotation is typing.Any:
        return True
    if annotation is None:
        return value is None
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is None:
        if annotation is float:
            return isinstance(value, (int, float)) and not isinstance(value, bool)
        return isinstance(value, annotation)
    if not isinstance(value, origin):
        return False
    if origin in (list, collections.deque):
        return all(conforms(v, args[0]) for v in value)
    if origin in (dict, collections.defaultdict):
        return all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    return True  # other generics: the class is checked, the parameters are Any here


def wbt_env(tmp_path):
    write_motion(tmp_path)
    return kinetrack.Wbt_env(str(tmp_path))


def started_sub(tmp_path):
    sub = clock.ClockSub(5555)
    sub.start()  # connects in the background; no publisher needed
    return sub


def used_tracker(tmp_path):
    tracker = latency.LatencyTracker()
    tracker.start_cycle()
    with tracker.measure("inference"):
        pass
    tracker.start_cycle()
    tracker.end_cycle()
    return tracker


def stepped_limiter(tmp_path):
    limiter = rate.PreciseRateLimiter(1000)
    limiter.sleep()
    return limiter


INSTANCES = [
    ("math_utils", "TransformAlignment", lambda tmp_path: math_utils.TransformAlignment()),
    ("kinetrack", "Wbt_env", wbt_env),
    ("clock", "ClockPub", lambda tmp_path: clock.ClockPub()),
    ("clock", "ClockSub", lambda tmp_path: clock.ClockSub()),
    ("clock", "ClockSub", started_sub),
    ("rate", "PreciseRateLimiter", lambda tmp_path: rate.PreciseRateLimiter(50)),
    ("rate", "PreciseRateLimiter", stepped_limiter),
    ("latency", "LatencyTracker", lambda tmp_path: latency.LatencyTracker()),
    ("latency", "LatencyTracker", used_tracker),
]


@pytest.mark.parametrize(
    ("module", "cls", "make"), INSTANCES, ids=[f"{c}-{m.__name__}" for _, c, m in INSTANCES]
)
def test_declared_attributes_match_instances(tmp_path, module, cls, make):
    obj = make(tmp_path)
    try:
        declared = {
            n.target.id: ast.unparse(n.annotation)
            for n in stub_class(module, cls).body
            if isinstance(n, ast.AnnAssign)
        }
        # a loaded motion's arrays are named after it: not declarable
        motion_prefix = f"{obj.file}_" if cls == "Wbt_env" else None
        present = {n for n in vars(obj) if not (motion_prefix and n.startswith(motion_prefix))}
        assert set(declared) == present
        wrong = {
            n: (t, type(getattr(obj, n)).__name__)
            for n, t in declared.items()
            if not conforms(getattr(obj, n), eval(t, NAMESPACE))
        }
        assert not wrong
    finally:
        if cls == "ClockSub":
            obj.close()


def test_enum_members_and_values():
    stub = {
        n.targets[0].id: ast.literal_eval(n.value)
        for n in stub_class("kinetrack", "JointArea").body
        if isinstance(n, ast.Assign)
    }
    assert list(stub.items()) == [(m.name, m.value) for m in kinetrack.JointArea]


@pytest.mark.parametrize(
    ("module", "record"), [("kinetrack", "JointInfo"), ("latency", "LatencyStats")]
)
def test_record_fields(module, record):
    stub = [
        (
            n.target.id,
            ast.unparse(n.annotation),
            None if n.value is None else ast.literal_eval(n.value),
        )
        for n in stub_class(module, record).body
        if isinstance(n, ast.AnnAssign)
    ]
    runtime = []
    for f in dataclasses.fields(getattr(MODULES[module], record)):
        kind = f.type if isinstance(f.type, str) else f.type.__name__
        default = None if f.default is dataclasses.MISSING else f.default
        runtime.append((f.name, kind, default))
    # a default the stub cannot write as a literal (float("inf")) stands as `...`
    stub = [(n, t, runtime[i][2] if d is Ellipsis else d) for i, (n, t, d) in enumerate(stub)]
    assert stub == runtime
