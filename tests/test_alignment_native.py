"""TransformAlignment's native path against its generic path (same SciPy underneath)."""

import numpy as np
import pytest

from math_utils import TransformAlignment


def random_quats(rng, shape):
    q = rng.normal(size=shape + (4,)) * rng.choice([1e-3, 1.0, 1e3], size=shape + (1,))
    return q


def strided(a):
    """Same values in a non-contiguous array."""
    b = np.empty(a.shape[:-1] + (a.shape[-1] * 2,))
    b[..., ::2] = a
    return b[..., ::2]


def results(t, quat, pos):
    return t.align_quat(quat), t.align_pos(pos), t.align_xyz(pos)


CASES = [
    # base quaternion shape, base position shape, argument rows (None: single)
    (None, None, None),
    ((4,), (3,), None),
    ((4,), (3,), 7),
    ((1, 4), (1, 3), None),
    ((1, 4), (1, 3), 1),
    ((1, 4), (3,), 6),
    ((5, 4), (1, 3), 5),
    ((5, 4), (3,), 1),
]


@pytest.mark.parametrize("base_q,base_p,rows", CASES)
def test_native_matches_generic_bit_for_bit(generic, base_q, base_p, rows):
    rng = np.random.default_rng(hash((base_q, base_p, rows)) % 2**32)
    for trial in range(300):
        bq = None if base_q is None else random_quats(rng, base_q[:-1])
        bp = None if base_p is None else rng.normal(size=base_p) * 10
        shape = () if rows is None else (rows,)
        quat = random_quats(rng, shape)
        pos = rng.normal(size=shape + (3,)) * rng.choice([1e-6, 1.0, 1e6])
        if trial % 3 == 0:
            quat, pos = strided(quat), strided(pos)
        yaw_only = bool(trial % 2)
        t = TransformAlignment(
            bq, None if bp is None else bp.copy(), yaw_only=yaw_only, xy_only=yaw_only
        )
        native = results(t, quat, pos)
        with generic():
            expected = results(t, quat, pos)
        for n, g in zip(native, expected):
            assert n.shape == g.shape and n.dtype == g.dtype
            assert n.flags.c_contiguous == g.flags.c_contiguous
            np.testing.assert_array_equal(n, g)
