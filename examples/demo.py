"""Demo control loop: a simulator thread publishes its clock; the policy loop follows it
at 50 Hz with the reference motion, timing each stage of its cycle.

    python examples/demo.py [--seconds 5] [--port PORT]

Ctrl-C stops it cleanly.
"""

import argparse
import socket
import threading
import time
from pathlib import Path

import numpy as np

import kinetrack  # loads math_utils too
import math_utils as mu
from clock import ClockPub, ClockSub
from latency import LatencyTracker
from rate import RateLimiter

HERE = Path(__file__).resolve().parent
MOTION = "sample"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def simulator(port, stop, sim_dt=0.005):
    """Stands in for the physics simulator: advances sim time and publishes it."""
    pub = ClockPub(port)
    pub.start()
    rate = RateLimiter(1.0 / sim_dt)
    sim_time = 0.0
    try:
        while not stop.is_set():
            sim_time += sim_dt
            pub.publish(sim_time)
            rate.sleep()
    finally:
        pub.close()


class DummyPolicy:
    """Two dense layers with fixed random weights, standing in for the network."""

    def __init__(self, obs_dim, act_dim, hidden=256, seed=0):
        rng = np.random.default_rng(seed)
        self.w1 = rng.normal(0, 1 / np.sqrt(obs_dim), (obs_dim, hidden))
        self.w2 = rng.normal(0, 1 / np.sqrt(hidden), (hidden, act_dim))

    def __call__(self, obs):
        return np.tanh(np.tanh(obs @ self.w1) @ self.w2)


def run(seconds, port):
    if not (HERE / "assets" / "motion_npz" / f"{MOTION}.npz").exists():
        from make_sample_motion import write_motion

        write_motion(HERE, MOTION)

    stop = threading.Event()
    sim = threading.Thread(target=simulator, args=(port, stop), daemon=True)
    sim.start()

    env = kinetrack.Wbt_env(str(HERE), MOTION)
    env.reset()
    total = getattr(env, f"{MOTION}_time_step_total")
    sub = ClockSub(port)
    sub.start()
    tracker = LatencyTracker()
    rate = RateLimiter(1.0 / env.control_dt)  # 50 Hz
    policy = DummyPolicy(obs_dim=2 * 29 + 3 + 4 + 3 + 9, act_dim=29)
    action_out = np.zeros(29, dtype=np.float32)
    gravity = np.array([[0.0, 0.0, -1.0]])
    rng = np.random.default_rng(1)

    start = time.perf_counter()
    last_print = start
    try:
        while time.perf_counter() - start < seconds:
            tracker.start_cycle()
            with tracker.measure("read_state"):
                sim_ms = sub.get_clock()
                # a robot state near the reference: pelvis orientation with a little noise
                imu_wxyz = env.body_quat_w[1] + rng.normal(0, 0.01, 4)
                imu_wxyz /= np.linalg.norm(imu_wxyz)
            with tracker.measure("preprocessing"):
                step = int(sim_ms / 1000.0 / env.control_dt) % total
                env.update_time_steps(step)
                command = env.command
                anchor_pos = env.anchor_pos_w
                anchor_quat = env.anchor_quat_w  # [x, y, z, w]
                imu_xyzw = mu.wxyz_to_xyzw(imu_wxyz)
                projected_gravity = mu.quat_rotate_inverse_np(imu_xyzw[None, :], gravity)[0]
                _, q_rel = mu.subtract_frame_transforms(
                    np.zeros(3), imu_wxyz, anchor_pos, mu.xyzw_to_wxyz(anchor_quat)
                )
                rot6 = mu.matrix_from_quat(q_rel).reshape(-1)
                obs = np.concatenate([command, anchor_pos, anchor_quat, projected_gravity, rot6])
            with tracker.measure("inference"):
                raw = policy(obs)
            with tracker.measure("postprocessing"):
                target = raw * env.action_scales + env.default_joint_pos
                target = np.clip(target, env.action_min_a, env.action_max_a)
            with tracker.measure("action_pub"):
                action_out[:] = target
            tracker.end_cycle()
            rate.sleep()

            now = time.perf_counter()
            if now - last_print >= 1.0:
                last_print = now
                x, y, z = anchor_pos
                print(
                    f"sim {sim_ms / 1000:6.2f}s  step {step:4d}  anchor [{x:+.3f} {y:+.3f} {z:+.3f}]  "
                    f"fps {tracker.get_fps():5.1f}"
                )
                print("   ", tracker.get_stats_str())
    except KeyboardInterrupt:
        print("interrupted")
    finally:
        stop.set()
        sim.join(timeout=2)
        sub.close()
    stats = rate.get_stats()
    print(
        f"done: {stats['total_sleeps']} cycles on time, max drift {stats['max_drift'] * 1e3:.3f} ms"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to run (default 5)")
    parser.add_argument("--port", type=int, default=None, help="clock port (default: a free one)")
    args = parser.parse_args()
    run(args.seconds, args.port or free_port())


if __name__ == "__main__":
    main()
