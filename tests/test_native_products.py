"""Native rotation products against SciPy's own, bit for bit.

Where SciPy applies a rotation, its loop or NumPy's matmul (BLAS) rounds each 3-term dot
product in an order of its own, which the set-up probes pick from a few samples among the
candidate orders (or leave the product to SciPy). These tests check the choice on many
inputs, at every batch size class the native loops serve (past the BLAS kernels' unrolled
blocks, up to the size where SciPy's matmul takes over), and the results' layouts.
"""

import numpy as np
import pytest

import math_utils as mu

SIZES = [1, 2, 3, 4, 5, 8, 17, 67, 255, 4095, 5000]


def tame(rng, shape):
    """Finite values over six decades, both signs: the native paths serve them all."""
    return rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, shape)


def unit(rng, shape):
    q = rng.standard_normal(shape + (4,))
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


def same_bits(native, generic, where):
    for a, b in zip(
        native if isinstance(native, tuple) else (native,),
        generic if isinstance(generic, tuple) else (generic,),
    ):
        a, b = np.asarray(a), np.asarray(b)
        assert (a.shape, a.dtype, a.flags.c_contiguous, a.flags.f_contiguous) == (
            b.shape,
            b.dtype,
            b.flags.c_contiguous,
            b.flags.f_contiguous,
        ), where
        diff = np.ascontiguousarray(a).view(np.uint64) != np.ascontiguousarray(b).view(np.uint64)
        assert not diff.any(), (where, np.argwhere(diff)[:5].tolist())


def vectors(rng, n):
    return tame(rng, (n, 3)) if n > 1 else tame(rng, (3,))


CASES = {
    # one rotation: gemv for one vector, gemm for several
    "world_to_body_vel": lambda rng, n: (mu.world_to_body_vel, (vectors(rng, n), unit(rng, ()))),
    "subtract_r one rotation": lambda rng, n: (
        mu.subtract_frame_transforms_r,
        (vectors(rng, n), unit(rng, ()), vectors(rng, n), unit(rng, ())),
    ),
    # a stack of rotations: SciPy's own loop, one vector each or one for all
    "subtract_r stack": lambda rng, n: (
        mu.subtract_frame_transforms_r,
        (tame(rng, (n, 3)), unit(rng, (n,)), tame(rng, (n, 3)), unit(rng, (n,))),
    ),
    "subtract_r stack, one vector": lambda rng, n: (
        mu.subtract_frame_transforms_r,
        (tame(rng, (3,)), unit(rng, (n,))),
    ),
    "align_pos": lambda rng, n: (None, (tame(rng, (n, 3)),)),
}


@pytest.mark.parametrize(
    "case,n",
    [
        (case, n)
        for case in CASES
        for n in SIZES
        if n > 1 or not case.startswith("subtract_r stack")
    ],
)
def test_rotation_products_are_scipys_bits(generic, case, n):
    rng = np.random.default_rng([n, len(case)])
    align = mu.TransformAlignment()
    align.set_base(quat=unit(rng, (1,)), pos=tame(rng, (1, 3)))
    for _ in range(3 if n > 100 else 20):
        fn, args = CASES[case](rng, n)
        fn = fn or align.align_pos
        native = fn(*args)
        with generic():
            expected = fn(*args)
        same_bits(native, expected, (case, n))


def test_single_pose_products_are_scipys_bits(generic):
    # matrix products of one pose: 3 x 3 gemm and gemv (pelvis to torso), SciPy's apply
    # (pose resets)
    rng = np.random.default_rng(11)
    for _ in range(200):
        p, q, p0, q0 = tame(rng, (3,)), unit(rng, ()), tame(rng, (3,)), unit(rng, ())
        angle, offset = float(rng.uniform(-1.5, 1.5)), tame(rng, (3,))
        calls = [(mu.pelvis_to_torso_pose, (p, q, angle, offset))] + [
            (fn, (p, q, p0, q0))
            for fn in (mu.reset_pose, mu.reset_pose_yaw_only, mu.reset_pose_yaw_only_keep_rp)
        ]
        for fn, args in calls:
            native = fn(*args)
            with generic():
                expected = fn(*args)
            for a, b in zip(native, expected):
                same_bits(np.asarray(a), np.asarray(b), fn.__name__)
