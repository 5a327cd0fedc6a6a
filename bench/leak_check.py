"""Runs every public call many times, with good and with bad arguments, and prints the
process's resident memory before and after: it must stay flat (no leaked references).

    python bench/leak_check.py [calls]
"""

import sys

import numpy as np

import kinetrack
import math_utils as mu


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cases():
    q = np.array([0.9, 0.1, 0.2, 0.3])
    t = mu.TransformAlignment(yaw_only=True, xy_only=True)
    yield "wxyz_to_xyzw", lambda: mu.wxyz_to_xyzw(q)
    yield "xyzw_to_wxyz bad", lambda: mu.xyzw_to_wxyz([1, 2, 3])
    yield "wxyz_to_xyzw non-iterable", lambda: mu.wxyz_to_xyzw(1.0)
    yield "keyword error", lambda: mu.quat_inv(q, bogus=1)
    yield "align_transform", lambda: t.align_transform(q, q[:3])
    yield "align_quat bad", lambda: t.align_quat([0, 0, 0, 0])
    yield "set_base", lambda: t.set_base(q, np.array([[1.0, 2.0, 3.0]]))
    yield "set_base bad", lambda: t.set_base(q, np.array([1.0, 2.0]))

    qs = np.random.default_rng(0).normal(size=(8, 4))
    v = np.array([1.0, 2.0, 3.0])
    yield "quat_mul batch", lambda: mu.quat_mul(qs, qs)
    yield "quat_mul mismatch", lambda: mu.quat_mul(q, qs)
    yield "quat_apply list", lambda: mu.quat_apply([1, 0, 0, 0], [1, 2, 3])
    yield "matrix_from_quat", lambda: mu.matrix_from_quat(qs)
    yield "subtract_frame_transforms", lambda: mu.subtract_frame_transforms(v, q, v, q)
    yield "subtract_frame_transforms_r", lambda: mu.subtract_frame_transforms_r(v, q)
    yield "world_to_body_vel", lambda: mu.world_to_body_vel(v, q)
    yield "reset_pose_yaw_only_keep_rp", lambda: mu.reset_pose_yaw_only_keep_rp(v, q, v, q)
    yield "imu_quat_to_euler bad", lambda: mu.imu_quat_to_euler([1.0, 2.0])
    yield "quatToEuler", lambda: mu.quatToEuler(q)
    yield "pelvis_to_torso_pose", lambda: mu.pelvis_to_torso_pose(v, q, 0.2, [0.0, 0.0, 0.1])

    import tempfile
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from make_sample_motion import write_motion

    here = tempfile.mkdtemp()
    write_motion(here, "stand", seconds=0.5)
    env = kinetrack.Wbt_env(here)
    env.reset()
    missing = kinetrack.Wbt_env(here + "/nowhere")
    yield (
        "Wbt_env step bundle",
        lambda: (
            env.update_time_steps(3),
            env.command,
            env.anchor_pos_w,
            env.anchor_quat_w,
            env.anchor_lim_vel_w,
            env.body_pos_w,
        ),
    )
    yield "Wbt_env out of range", lambda: (env.update_time_steps(10**6), env.joint_pos)
    yield "Wbt_env missing motion", lambda: missing.anchor_pos_w

    from clock import ClockPub, ClockSub
    from latency import LatencyTracker
    from rate import RateLimiter

    pub, sub = ClockPub(), ClockSub()
    tracker = LatencyTracker(window_size=10)
    limiter = RateLimiter(1e9)  # every call late: no waiting

    def cycle():
        tracker.start_cycle()
        with tracker.measure("inference"):
            pass
        tracker.end_cycle()
        tracker.get_stats_str()

    yield "ClockPub publish disabled", lambda: pub.publish(1.0)
    yield "ClockSub get_clock unstarted", lambda: sub.get_clock()
    yield "LatencyTracker cycle", cycle
    yield "LatencyTracker missing stage", lambda: tracker.get_stats(["nope"])
    yield "RateLimiter late sleep", limiter.sleep
    yield "RateLimiter get_stats", limiter.get_stats


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    import logging

    logging.getLogger("math_utils").setLevel(logging.ERROR)
    for name, fn in cases():

        def run(k):
            for _ in range(k):
                try:
                    fn()
                except Exception:
                    pass

        run(min(n, 2000))  # warm caches and allocator pools
        before = rss_kib()
        run(n)
        after = rss_kib()
        print(f"{name:32s} {n} calls  rss {before} -> {after} KiB  ({after - before:+d})")


if __name__ == "__main__":
    main()
