"""Euler conversions, pose resets and component-order converters: native path against the
generic path (math_utils.np and math_utils.R rebound to forwarding stand-ins) and against
the plain NumPy/SciPy/PyTorch formulation a user would write, in one run. Prints times and
ratios; asserts nothing.

    python bench/bench_euler_pose.py [--quick] [--torch-threads N]

PyTorch runs single-threaded by default here: on a shared machine its OpenMP pool can stall
each batched operation on descheduled workers, which drowns the comparison.
"""

import math
import sys
import timeit
from pathlib import Path

import numpy as np
import torch
from scipy.spatial.transform import Rotation as R

import kinetrack  # noqa: F401  -- makes math_utils importable
import math_utils as mu

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from helpers import forced_generic  # noqa: E402

# -- the plain formulations -------------------------------------------------


def py_quatToEuler(quat):
    eulerVec = np.zeros(3)
    qw, qx, qy, qz = quat[0], quat[1], quat[2], quat[3]
    eulerVec[0] = np.arctan2(2 * (qw * qx + qy * qz), 1 - 2 * (qx * qx + qy * qy))
    sinp = 2 * (qw * qy - qz * qx)
    eulerVec[1] = np.copysign(np.pi / 2, sinp) if np.abs(sinp) >= 1 else np.arcsin(sinp)
    eulerVec[2] = np.arctan2(2 * (qw * qz + qx * qy), 1 - 2 * (qy * qy + qz * qz))
    return eulerVec


def py_imu_quat_to_euler(quat):
    quat = np.asarray(quat)
    roll, pitch, yaw = R.from_quat(np.array([quat[1], quat[2], quat[3], quat[0]])).as_euler("xyz")
    return roll, pitch, yaw


def py_to_xyzw(q):
    w, x, y, z = q
    return np.array([x, y, z, w])


def py_to_wxyz(q):
    x, y, z, w = q
    return np.array([w, x, y, z])


def py_reset_pose(p_odom, q_odom, p_offset, q_offset):
    r_offset = R.from_quat(py_to_xyzw(q_offset))
    r_odom = R.from_quat(py_to_xyzw(q_odom))
    p_new = r_offset.inv().apply(p_odom - p_offset)
    return p_new, py_to_wxyz((r_offset.inv() * r_odom).as_quat())


def py_reset_pose_yaw_only(p_odom, q_odom, p_offset, q_offset):
    yaw_odom = R.from_quat(py_to_xyzw(q_odom)).as_euler("xyz")[2]
    yaw_offset = R.from_quat(py_to_xyzw(q_offset)).as_euler("xyz")[2]
    q_new = R.from_euler("z", yaw_odom - yaw_offset).as_quat()
    p_new = R.from_euler("z", yaw_offset).inv().apply(p_odom - p_offset)
    return p_new, py_to_wxyz(q_new)


def py_keep_rp_quat(q_odom, q_offset):
    roll, pitch, yaw = R.from_quat(py_to_xyzw(q_odom)).as_euler("xyz")
    yaw_offset = R.from_quat(py_to_xyzw(q_offset)).as_euler("xyz")[2]
    return R.from_euler("xyz", [roll, pitch, yaw - yaw_offset]).as_quat(), yaw_offset


def py_reset_pose_yaw_only_keep_rp(p_odom, q_odom, p_offset, q_offset):
    q_new, yaw_offset = py_keep_rp_quat(q_odom, q_offset)
    p_new = R.from_euler("z", yaw_offset).inv().apply(p_odom - p_offset)
    p_new[2] = p_odom[2]
    return p_new, py_to_wxyz(q_new)


def py_reset_quat_yaw_only_keep_rp(q_odom, q_offset):
    return py_to_wxyz(py_keep_rp_quat(q_odom, q_offset)[0])


def py_euler_from_quaternion(q):
    x, y, z, w = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    roll = torch.atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y))
    pitch = torch.asin(torch.clip(2.0 * (w * y - z * x), -1, 1))
    yaw = torch.atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z))
    return roll, pitch, yaw


# -- timing -------------------------------------------------------------------


def best(stmt, env, budget):
    """Best time per run of `stmt` (seconds), over repeats of about `budget` seconds each."""
    timer = timeit.Timer(stmt, globals=env)
    n, t = 1, 0.0
    while t < budget / 10:
        n *= 4
        t = timer.timeit(number=n)
    n = max(1, int(n * budget / 10 / t))
    return min(timer.repeat(number=n, repeat=7)) / n


def best_generic(stmt, env, budget):
    with forced_generic():
        return best(stmt, env, budget)


def main():
    budget = 0.05 if "--quick" in sys.argv else 0.3
    threads = (
        int(sys.argv[sys.argv.index("--torch-threads") + 1]) if "--torch-threads" in sys.argv else 1
    )
    torch.set_num_threads(threads)
    c = math.sqrt(0.5)
    q = np.array([0.9, 0.1, -0.2, 0.3])
    q /= np.linalg.norm(q)
    q0 = np.array([0.8, 0.05, 0.1, -0.3])
    q0 /= np.linalg.norm(q0)
    p, p0 = np.array([1.0, 2.0, 3.0]), np.array([0.5, -0.5, 1.0])
    batch = torch.from_numpy(np.random.default_rng(0).normal(size=(100_000, 4)))
    assert abs(mu.quatToEuler([c, 0.0, 0.0, c])[2] - math.pi / 2) < 1e-15

    # (name, statement, plain statement, target ratio): statements run in `env`, so the
    # harness adds a name look-up and a call, not a lambda frame
    env = dict(
        mu=mu,
        q=q,
        q0=q0,
        p=p,
        p0=p0,
        batch=batch,
        one=batch[:1],
        **{k: v for k, v in globals().items() if k.startswith("py_")},
    )
    for name in (
        "quatToEuler",
        "imu_quat_to_euler",
        "wxyz_to_xyzw",
        "xyzw_to_wxyz",
        "reset_pose",
        "reset_pose_yaw_only",
        "reset_pose_yaw_only_keep_rp",
        "reset_quat_yaw_only_keep_rp",
        "euler_from_quaternion",
    ):
        env["f_" + name] = getattr(mu, name)
    single = [
        ("quatToEuler", "f_quatToEuler(q)", "py_quatToEuler(q)", 20),
        ("imu_quat_to_euler", "f_imu_quat_to_euler(q)", "py_imu_quat_to_euler(q)", 10),
        ("wxyz_to_xyzw", "f_wxyz_to_xyzw(q)", "py_to_xyzw(q)", None),
        ("xyzw_to_wxyz", "f_xyzw_to_wxyz(q)", "py_to_wxyz(q)", None),
        ("reset_pose", "f_reset_pose(p, q, p0, q0)", "py_reset_pose(p, q, p0, q0)", 10),
        (
            "reset_pose_yaw_only",
            "f_reset_pose_yaw_only(p, q, p0, q0)",
            "py_reset_pose_yaw_only(p, q, p0, q0)",
            10,
        ),
        (
            "reset_pose_yaw_only_keep_rp",
            "f_reset_pose_yaw_only_keep_rp(p, q, p0, q0)",
            "py_reset_pose_yaw_only_keep_rp(p, q, p0, q0)",
            10,
        ),
        (
            "reset_quat_yaw_only_keep_rp",
            "f_reset_quat_yaw_only_keep_rp(q, q0)",
            "py_reset_quat_yaw_only_keep_rp(q, q0)",
            10,
        ),
        (
            "euler_from_quaternion (1, 4)",
            "f_euler_from_quaternion(one)",
            "py_euler_from_quaternion(one)",
            None,
        ),
    ]
    batched = [
        (
            "euler_from_quaternion (100000, 4)",
            "f_euler_from_quaternion(batch)",
            "py_euler_from_quaternion(batch)",
        ),
    ]

    head = f"{'function':36s} {'native':>10s} {'generic':>10s} {'plain':>10s} {'gen/nat':>8s} {'plain/nat':>9s}  target"
    print(
        f"torch threads: {torch.get_num_threads()}; generic path: math_utils.np and R rebound to copies"
    )
    print(head)
    print("-" * len(head))
    shortfall = []
    for name, fn, plain, target in single:
        t_n, t_g, t_p = (
            best(fn, env, budget),
            best_generic(fn, env, budget),
            best(plain, env, budget),
        )
        mark = ""
        if target:
            mark = f">= {target}x " + ("ok" if t_g / t_n >= target else "MISSED")
            if t_g / t_n < target:
                shortfall.append(name)
        print(
            f"{name:36s} {t_n * 1e9:8.0f}ns {t_g * 1e9:8.0f}ns {t_p * 1e9:8.0f}ns "
            f"{t_g / t_n:7.1f}x {t_p / t_n:8.1f}x  {mark}"
        )
    for name, fn, plain in batched:
        t_n, t_g, t_p = (
            best(fn, env, budget),
            best_generic(fn, env, budget),
            best(plain, env, budget),
        )
        print(
            f"{name:36s} {t_n * 1e6:8.0f}us {t_g * 1e6:8.0f}us {t_p * 1e6:8.0f}us "
            f"{t_g / t_n:7.1f}x {t_p / t_n:8.1f}x  (torch's own ops on both paths)"
        )
    print("targets missed: " + (", ".join(shortfall) if shortfall else "none"))


if __name__ == "__main__":
    main()
