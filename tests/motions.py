"""Synthetic motion archives laid out as Wbt_env reads them: <dir>/assets/motion_npz/<name>.npz.

Reproducible from a seed; orientations are unit quaternions in scalar-first order.
"""

from pathlib import Path

import numpy as np

MEMBERS = (
    "fps",
    "joint_pos",
    "joint_vel",
    "body_pos_w",
    "body_quat_w",
    "body_lin_vel_w",
    "body_ang_vel_w",
)


def motion_data(frames=40, bodies=35, joints=29, seed=0, fps=50):
    rng = np.random.default_rng(seed)
    quat = rng.normal(size=(frames, bodies, 4))
    quat /= np.linalg.norm(quat, axis=-1, keepdims=True)
    return {
        "fps": np.array(fps),
        "joint_pos": rng.uniform(-2.0, 2.0, size=(frames, joints)),
        "joint_vel": rng.normal(size=(frames, joints)),
        "body_pos_w": rng.uniform(-3.0, 3.0, size=(frames, bodies, 3)),
        "body_quat_w": quat,
        "body_lin_vel_w": rng.normal(size=(frames, bodies, 3)),
        "body_ang_vel_w": rng.normal(size=(frames, bodies, 3)),
    }


def archive_path(root, name="stand"):
    return Path(root) / "assets" / "motion_npz" / f"{name}.npz"


def write_motion(root, name="stand", data=None, drop=(), **kw):
    """Writes an archive (members in `drop` left out) and returns the data written."""
    data = motion_data(**kw) if data is None else data
    path = archive_path(root, name)
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, **{k: v for k, v in data.items() if k not in drop})
    return {k: v for k, v in data.items() if k not in drop}
