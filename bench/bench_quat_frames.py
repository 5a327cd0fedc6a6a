"""Quaternion algebra, rotation matrices and frame subtraction: native path against the
generic path (math_utils.np / math_utils.R rebound to stand-ins, so every call goes through
NumPy and SciPy operation by operation) and against the plain NumPy/SciPy
code a user would write, for one pose and for a batch of 100,000.

Prints times and ratios; asserts nothing. Run: python bench/bench_quat_frames.py
"""

import sys
import timeit
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation as R

import kinetrack  # noqa: F401  -- loads math_utils
import math_utils as mu

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from helpers import forced_generic  # noqa: E402

N = 100_000
rng = np.random.default_rng(0)
CONJ = np.array([1.0, -1.0, -1.0, -1.0])


def unit(shape):
    q = rng.standard_normal(shape)
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


# --- what a user would write ------------------------------------------------------------
def plain_mul(a, b):
    w1, x1, y1, z1 = a[..., 0], a[..., 1], a[..., 2], a[..., 3]
    w2, x2, y2, z2 = b[..., 0], b[..., 1], b[..., 2], b[..., 3]
    return np.stack(
        [
            w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
            w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
        ],
        -1,
    )


def plain_apply(q, v):
    t = 2.0 * np.cross(q[..., 1:], v)
    return v + q[..., :1] * t + np.cross(q[..., 1:], t)


def plain_subtract(t01, q01, t02, q02):
    r10 = R.from_quat(q01, scalar_first=True).inv()
    return r10.apply(t02 - t01), (r10 * R.from_quat(q02, scalar_first=True)).as_quat(
        scalar_first=True
    )


def plain_subtract_r(t01, q01, t02, q02):
    r10 = R.from_quat(q01).inv()
    return r10.apply(t02 - t01), (r10 * R.from_quat(q02)).as_quat()


def plain_torso_quat(q, a):
    return (R.from_quat([q[1], q[2], q[3], q[0]]) * R.from_euler("y", a)).as_quat()[[3, 0, 1, 2]]


def plain_torso_pose(p, q, a, off):
    m = R.from_quat([q[1], q[2], q[3], q[0]]).as_matrix()
    qt = R.from_matrix(m @ R.from_euler("y", a).as_matrix()).as_quat()
    return p + m @ off, [qt[3], qt[0], qt[1], qt[2]]


# name: (module call, plain call, single-pose args, batch args or None, numpy-formula?)
def cases():
    q1, q2, v1 = unit(4), unit(4), rng.standard_normal(3)
    Q1, Q2, V1, V2 = (
        unit((N, 4)),
        unit((N, 4)),
        rng.standard_normal((N, 3)),
        rng.standard_normal((N, 3)),
    )
    off = [0.0, 0.0, 0.1]
    return {
        "quat_conjugate": ("quat_conjugate", lambda q: q * CONJ, (q1,), (Q1,), True),
        "quat_inv": (
            "quat_inv",
            lambda q: q * CONJ / np.sum(q * q, axis=-1, keepdims=True),
            (q1,),
            (Q1,),
            True,
        ),
        "quat_mul": ("quat_mul", plain_mul, (q1, q2), (Q1, Q2), True),
        "quat_mul_e": ("quat_mul_e", plain_mul, (q1, q2), (Q1, Q2), True),
        "quat_apply": ("quat_apply", plain_apply, (q1, v1), (Q1, V1), True),
        "matrix_from_quat": (
            "matrix_from_quat",
            lambda q: R.from_quat(q, scalar_first=True).as_matrix(),
            (q1,),
            (Q1,),
            True,
        ),
        "quat_rotate_inverse_np": (
            "quat_rotate_inverse_np",
            lambda q, v: R.from_quat(q).inv().apply(v),
            (q1[None], v1[None]),
            (Q1, V1),
            True,
        ),
        "subtract_frame_transforms": (
            "subtract_frame_transforms",
            plain_subtract,
            (v1, q1, v1 * 2, q2),
            (V1, Q1, V2, Q2),
            True,
        ),
        "matrix_from_quat_r": (
            "matrix_from_quat_r",
            lambda q: R.from_quat(q).as_matrix(),
            (q1,),
            (Q1,),
            False,
        ),
        "world_to_body_vel": (
            "world_to_body_vel",
            lambda v, q: R.from_quat([q[1], q[2], q[3], q[0]]).inv().apply(v),
            (v1, q1),
            (V1, q1),
            False,
        ),
        "subtract_frame_transforms_r": (
            "subtract_frame_transforms_r",
            plain_subtract_r,
            (v1, q1, v1 * 2, q2),
            (V1, Q1, V2, Q2),
            False,
        ),
        "pelvis_to_torso_quat": ("pelvis_to_torso_quat", plain_torso_quat, (q1, 0.3), None, False),
        "pelvis_to_torso_pose": (
            "pelvis_to_torso_pose",
            plain_torso_pose,
            (v1, q1, 0.3, off),
            None,
            False,
        ),
    }


def best(fn, args, budget=0.2):
    # fn(a0, a1, ...) spelled out: no argument packing in the measured call
    names = {f"a{i}": a for i, a in enumerate(args)}
    timer = timeit.Timer(f"fn({', '.join(names)})", globals={"fn": fn, **names})
    number, elapsed = 1, timer.timeit(1)
    while elapsed < budget / 5 and number < 1_000_000:
        number *= 4
        elapsed = timer.timeit(number)
    return min(timer.repeat(repeat=5, number=number)) / number


def generic_time(fn, args):
    with forced_generic():
        return best(fn, args)


def copy_time(args):
    """Time to copy the batch inputs once (each array copied on its own)."""
    return sum(best(np.copy, (a,)) for a in args if isinstance(a, np.ndarray) and a.size > 4)


def fmt(seconds):
    return f"{seconds * 1e6:9.2f} us" if seconds < 1e-3 else f"{seconds * 1e3:9.3f} ms"


def main():
    print(
        f"{'function':28s} {'case':7s} {'native':>12s} {'generic':>12s} {'plain':>12s}"
        f" {'gen/nat':>8s} {'plain/nat':>9s} {'nat/copy':>9s}"
    )
    for name, (fn_name, plain, single, batch, _) in cases().items():
        fn = getattr(mu, fn_name)
        for label, args in (("single", single), ("batch", batch)):
            if args is None:
                continue
            nat, gen, pl = best(fn, args), generic_time(fn, args), best(plain, args)
            copy = f"{nat / copy_time(args):9.2f}" if label == "batch" else f"{'':9s}"
            print(
                f"{name:28s} {label:7s} {fmt(nat)} {fmt(gen)} {fmt(pl)} {gen / nat:8.1f}"
                f" {pl / nat:9.1f} {copy}"
            )


def busy_thread_rows():
    """Per-call cost of quat_mul with and without one other busy Python thread, below, at
    and above the batch size from which the native kernels release the GIL. Taking the GIL
    back from a busy thread costs up to one switch interval, so the ratio shows what a
    control loop with a clock or logging thread pays."""
    import threading

    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    def per_call(a, b, budget=0.5):
        reps, start = 0, timeit.default_timer()
        while reps < 3 or timeit.default_timer() - start < budget:
            mu.quat_mul(a, b)
            reps += 1
        return (timeit.default_timer() - start) / reps

    sizes = (4096, 65536, 1 << 20, 1 << 22)
    inputs = {n: (unit((n, 4)), unit((n, 4))) for n in sizes}
    quiet = {n: per_call(*inputs[n]) for n in sizes}
    thread = threading.Thread(target=spin, daemon=True)
    thread.start()
    try:
        busy = {n: per_call(*inputs[n]) for n in sizes}
    finally:
        stop.set()
        thread.join()
    print(
        f"\n{'quat_mul, one busy thread':28s} {'rows':>9s} {'quiet':>12s} {'busy':>12s} {'busy/quiet':>10s}"
    )
    for n in sizes:
        print(f"{'':28s} {n:9d} {fmt(quiet[n])} {fmt(busy[n])} {busy[n] / quiet[n]:10.2f}")


if __name__ == "__main__":
    main()
    busy_thread_rows()
