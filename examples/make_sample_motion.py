"""Writes a small synthetic reference motion: a slow walk in place with a turning
heading, for 35 bodies and 29 joints, in the archive layout Wbt_env reads.

    python examples/make_sample_motion.py [out_dir] [--name NAME] [--seconds S]

The archive lands at <out_dir>/assets/motion_npz/<NAME>.npz (default: next to this file).
"""

import argparse
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation

FPS = 50
BODIES = 35
JOINTS = 29


def make_motion(seconds=4.0, fps=FPS, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * fps)) / fps
    n = t.size
    gait = 2 * np.pi * 0.8 * t  # 0.8 Hz stride

    # joints: a small oscillation around a crouched stance, one phase per joint
    phase = rng.uniform(0, 2 * np.pi, JOINTS)
    amp = rng.uniform(0.05, 0.3, JOINTS)
    joint_pos = amp * np.sin(gait[:, None] + phase) + rng.normal(0, 0.1, JOINTS)
    joint_vel = np.gradient(joint_pos, 1.0 / fps, axis=0)

    # pelvis path: a gentle arc, the heading following the path
    heading = 0.3 * np.sin(2 * np.pi * 0.1 * t)
    pelvis = np.stack([0.2 * t, 0.1 * np.sin(gait / 2), 0.78 + 0.02 * np.cos(2 * gait)], axis=1)

    # bodies: fixed offsets from the pelvis, turned with the heading, plus a sway
    offsets = rng.normal(0, 0.25, (BODIES, 3))
    offsets[:, 2] = np.linspace(-0.7, 0.5, BODIES)
    yaw = Rotation.from_euler("z", heading[:, None]).as_matrix()  # (n, 3, 3)
    body_pos = pelvis[:, None, :] + np.einsum("nij,bj->nbi", yaw, offsets)
    body_pos += 0.01 * np.sin(gait)[:, None, None]

    tilt = rng.normal(0, 0.05, (BODIES, 3))
    euler = np.empty((n, BODIES, 3))
    euler[..., 0] = tilt[:, 0] + 0.05 * np.sin(gait)[:, None]
    euler[..., 1] = tilt[:, 1] + 0.05 * np.cos(gait)[:, None]
    euler[..., 2] = heading[:, None] + tilt[:, 2]
    quat_xyzw = Rotation.from_euler("xyz", euler.reshape(-1, 3)).as_quat().reshape(n, BODIES, 4)
    body_quat = quat_xyzw[..., [3, 0, 1, 2]]  # stored scalar-first

    body_lin_vel = np.gradient(body_pos, 1.0 / fps, axis=0)
    body_ang_vel = np.gradient(euler, 1.0 / fps, axis=0)  # small angles: close enough
    return {
        "fps": np.array(fps),
        "joint_pos": joint_pos,
        "joint_vel": joint_vel,
        "body_pos_w": body_pos,
        "body_quat_w": body_quat,
        "body_lin_vel_w": body_lin_vel,
        "body_ang_vel_w": body_ang_vel,
    }


def write_motion(out_dir, name="sample", **kwargs):
    path = Path(out_dir) / "assets" / "motion_npz" / f"{name}.npz"
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, **make_motion(**kwargs))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=str(Path(__file__).parent))
    parser.add_argument("--name", default="sample")
    parser.add_argument("--seconds", type=float, default=4.0)
    args = parser.parse_args()
    print(write_motion(args.out_dir, args.name, seconds=args.seconds))


if __name__ == "__main__":
    main()
