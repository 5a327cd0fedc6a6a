"""Which native paths serve plain float64 input on this machine.

Prints, per function and input form, whether the call was served natively: a native path
runs no Python code, the generic path runs NumPy's or SciPy's. The same call with the
module's np and R rebound to forwarding stand-ins (the generic path for certain) must run
some, or the form is reported as undetermined (its generic path runs only compiled code).

    python scripts/native_paths.py        (with the modules and their libraries on the path)
"""

import contextlib
import logging
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import kinetrack  # noqa: E402  -- loads math_utils, whose set-up runs the probes
import math_utils as mu  # noqa: E402
from helpers import Forward  # noqa: E402

logging.getLogger("math_utils").setLevel(logging.ERROR)  # the alignment logs its bases


@contextlib.contextmanager
def forwarded():
    """np and R rebound to forwarding stand-ins: the generic path for certain, and every
    attribute read through them is a Python call the profile counts."""
    saved = mu.np, mu.R, kinetrack.np
    mu.np, mu.R, kinetrack.np = Forward(mu.np), Forward(mu.R), Forward(kinetrack.np)
    try:
        yield
    finally:
        mu.np, mu.R, kinetrack.np = saved


def python_calls(fn):
    """Python frames entered while fn() runs."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        count += event == "call"

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return count - 1  # fn itself


def cases():
    rng = np.random.default_rng(7)
    unit = lambda *shape: (lambda q: q / np.linalg.norm(q, axis=-1, keepdims=True))(  # noqa: E731
        rng.standard_normal(shape + (4,))
    )
    q, q2, v, v2 = unit(), unit(), rng.standard_normal(3), rng.standard_normal(3)
    Q, Q2, V, V2 = (
        unit(100),
        unit(100),
        rng.standard_normal((100, 3)),
        rng.standard_normal((100, 3)),
    )
    p0, q0 = np.zeros(3), unit()
    align = mu.TransformAlignment(yaw_only=True, xy_only=True)
    align.set_base(quat=unit(1), pos=rng.standard_normal((1, 3)))
    return [
        ("quat_mul", "single", lambda: mu.quat_mul(q, q2)),
        ("quat_mul", "batch", lambda: mu.quat_mul(Q, Q2)),
        ("quat_apply", "batch", lambda: mu.quat_apply(Q, V)),
        ("quat_rotate_inverse_np", "batch", lambda: mu.quat_rotate_inverse_np(Q, V)),
        ("matrix_from_quat", "batch", lambda: mu.matrix_from_quat(Q)),
        ("subtract_frame_transforms", "single", lambda: mu.subtract_frame_transforms(v, q, v2, q2)),
        ("subtract_frame_transforms", "batch", lambda: mu.subtract_frame_transforms(V, Q, V2, Q2)),
        ("matrix_from_quat_r", "single", lambda: mu.matrix_from_quat_r(q)),
        ("world_to_body_vel", "single", lambda: mu.world_to_body_vel(v, q)),
        ("world_to_body_vel", "batch", lambda: mu.world_to_body_vel(V, q)),
        (
            "subtract_frame_transforms_r",
            "single",
            lambda: mu.subtract_frame_transforms_r(v, q, v2, q2),
        ),
        (
            "subtract_frame_transforms_r",
            "stack",
            lambda: mu.subtract_frame_transforms_r(V, Q, V2, Q2),
        ),
        ("pelvis_to_torso_quat", "single", lambda: mu.pelvis_to_torso_quat(q, 0.3)),
        (
            "pelvis_to_torso_pose",
            "single",
            lambda: mu.pelvis_to_torso_pose(v, q, 0.3, [0.0, 0.0, 0.1]),
        ),
        ("reset_pose", "single", lambda: mu.reset_pose(v, q, p0, q0)),
        ("reset_pose_yaw_only", "single", lambda: mu.reset_pose_yaw_only(v, q, p0, q0)),
        (
            "reset_pose_yaw_only_keep_rp",
            "single",
            lambda: mu.reset_pose_yaw_only_keep_rp(v, q, p0, q0),
        ),
        ("reset_quat_yaw_only_keep_rp", "single", lambda: mu.reset_quat_yaw_only_keep_rp(q, q0)),
        ("quatToEuler", "single", lambda: mu.quatToEuler(q)),
        ("imu_quat_to_euler", "single", lambda: mu.imu_quat_to_euler(q)),
        ("TransformAlignment.align_pos", "batch", lambda: align.align_pos(V)),
        ("TransformAlignment.align_quat", "batch", lambda: align.align_quat(Q)),
    ]


def main():
    table = []
    for name, form, fn in cases():
        fn()  # first calls out of the way
        as_loaded = python_calls(fn)
        with forwarded():
            generic = python_calls(fn)
        verdict = "undetermined" if generic == 0 else "native" if as_loaded == 0 else "generic"
        table.append((name, form, verdict))
    for name, form, verdict in table:
        print(f"  {name:30s} {form:7s} {verdict}")
    counts = {v: sum(t[2] == v for t in table) for v in ("native", "generic", "undetermined")}
    print("native paths: " + ", ".join(f"{n} {v}" for v, n in counts.items()))


if __name__ == "__main__":
    main()
