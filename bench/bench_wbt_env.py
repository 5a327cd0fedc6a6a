"""Per-step reads of Wbt_env: the native path against the generic path, in one run.

The bundle is what a control loop reads each step after update_time_steps(). The generic
path is forced as the tests force it: math_utils' np and R and kinetrack's np rebound to
stand-ins that forward to the very same libraries.

    python bench/bench_wbt_env.py [frames]
"""

import logging
import sys
import tempfile
import timeit
from pathlib import Path

import kinetrack

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from helpers import forced_generic  # noqa: E402
from motions import write_motion  # noqa: E402


def bundle(env, frames):
    def run():
        for step in range(0, frames, max(1, frames // 50)):
            env.update_time_steps(step)
            env.command
            env.anchor_pos_w
            env.anchor_quat_w
            env.anchor_lim_vel_w
            env.anchor_ang_vel_w
            env.body_pos_w

    return run, len(range(0, frames, max(1, frames // 50)))


def best_per_step(run, steps, repeat=7, number=20):
    return min(timeit.repeat(run, repeat=repeat, number=number)) / (number * steps)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    logging.getLogger("math_utils").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory() as root:
        write_motion(root, frames=frames, seed=3)
        env = kinetrack.Wbt_env(root)
        env.reset()
        run, steps = bundle(env, frames)
        single = {}
        for name in ("command", "anchor_pos_w", "anchor_quat_w", "anchor_lim_vel_w", "body_pos_w"):
            single[name] = [
                min(timeit.repeat(lambda: getattr(env, name), repeat=5, number=2000)) / 2000
            ]
        native = best_per_step(run, steps)

        with forced_generic():
            generic = best_per_step(run, steps)
            for name in single:
                single[name].append(
                    min(timeit.repeat(lambda: getattr(env, name), repeat=5, number=500)) / 500
                )

    print(f"Wbt_env per-step bundle, {frames} frames, 35 bodies")
    for name, (n, g) in single.items():
        print(f"  {name:18s} native {n * 1e6:8.2f} us   generic {g * 1e6:8.2f} us   x{g / n:6.1f}")
    print(
        f"  {'bundle':18s} native {native * 1e6:8.2f} us   generic {generic * 1e6:8.2f} us   x{generic / native:6.1f}"
    )


if __name__ == "__main__":
    main()
