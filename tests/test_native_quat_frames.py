"""Native paths of the quaternion, matrix and frame functions against their generic paths.

Each test computes every case first with the module as loaded (native path for float64
arrays), then with np and R rebound so that the same cases run through NumPy and SciPy
themselves. Results must agree bit for bit (signed zeros and NaN payloads included), with
the same exceptions, warnings, result types, shapes and memory order.
"""

import threading
import warnings

import numpy as np
import pytest

import math_utils as mu
from helpers import differential

SPECIALS = np.array(
    [
        0.0,
        -0.0,
        np.nan,
        -np.nan,
        np.inf,
        -np.inf,
        1e300,
        -1e300,
        1e160,
        1e-160,
        -1e-300,
        5e-324,
        1.0,
        -1.0,
        0.5,
    ]
)


def values(rng, shape, special=0.0, spread=8, zeros=0.05):
    """Random numbers over a wide range with a share of signed zeros and, at rate
    `special`, NaN, inf, huge and tiny values (which send a whole batch to NumPy)."""
    x = np.array(rng.standard_normal(shape) * 10.0 ** rng.integers(-spread, spread + 1, shape))
    pick = rng.random(shape) < zeros
    x[pick] = rng.choice([0.0, -0.0], pick.sum())
    pick = rng.random(shape) < special
    x[pick] = rng.choice(SPECIALS, pick.sum())
    return x


def layouts(x):
    """The values of x as contiguous, row-strided, column-strided, Fortran-ordered and
    reversed arrays, and its first row repeated through a zero stride."""
    out = {"C": x}
    if x.ndim >= 1:
        wide = np.zeros(x.shape[:-1] + (2 * x.shape[-1],))
        wide[..., ::2] = x
        out["cols"] = wide[..., ::2]
        out["rev"] = np.ascontiguousarray(x[..., ::-1])[..., ::-1]
    if x.ndim >= 2:
        tall = np.zeros((2 * x.shape[0],) + x.shape[1:])
        tall[::2] = x
        out["rows"] = tall[::2]
        out["F"] = np.asfortranarray(x)
        out["repeat"] = np.broadcast_to(x[:1], x.shape)
    return out


def leaves(out):
    return list(out) if isinstance(out, tuple) else [out]


def quat_cases(rng, make, rows=2000, singles=300):
    """Batches of `rows` quaternion-like rows in every layout (most of finite values, so
    that the native loops run; one with special values), plus single quaternions."""
    cases = []
    for special in (0.0, 0.0, 1e-3):
        for arr in layouts(values(rng, (rows, 4), special)).values():
            cases.append(make(rng, arr))
    for _ in range(singles):
        cases.append(make(rng, values(rng, (4,), 0.05)))
    return cases


# --- NumPy-formula functions: bit for bit ----------------------------------------------


def partner(rng, q, shape):
    """A second operand: special values only beside single quaternions."""
    return values(rng, shape, 0.05 if q.ndim == 1 else 0.0)


@pytest.mark.parametrize(
    "fn,make",
    [
        (mu.quat_conjugate, lambda rng, q: (q,)),
        (mu.quat_inv, lambda rng, q: (q,)),
        (mu.quat_inv, lambda rng, q: (q, float(rng.choice([0.0, 1e-3, -1.0, np.nan, 1e300])))),
        (mu.quat_mul, lambda rng, q: (q, partner(rng, q, q.shape))),
        (mu.quat_mul_e, lambda rng, q: (q, partner(rng, q, q.shape)[..., ::-1])),
        (mu.quat_apply, lambda rng, q: (q, partner(rng, q, q.shape[:-1] + (3,)))),
        (mu.quat_apply, lambda rng, q: (q, partner(rng, q, (3,)))),
        (mu.quat_apply, lambda rng, q: (q[:1], partner(rng, q, (q.shape[0], 3)))),
        (mu.matrix_from_quat, lambda rng, q: (q,)),
        (
            mu.quat_rotate_inverse_np,
            lambda rng, q: (np.atleast_2d(q), partner(rng, q, (np.atleast_2d(q).shape[0], 3))),
        ),
    ],
    ids=[
        "conj",
        "inv",
        "inv-eps",
        "mul",
        "mul_e",
        "apply",
        "apply-one-vec",
        "apply-one-quat",
        "matrix",
        "rotate-inverse",
    ],
)
def test_numpy_formulas_bit_identical(request, fn, make):
    rng = np.random.default_rng(abs(hash(request.node.callspec.id)) % 2**32)
    differential(fn, quat_cases(rng, make))


@pytest.mark.parametrize(
    "fn", [mu.quat_conjugate, mu.quat_inv, mu.quat_mul, mu.quat_mul_e, mu.matrix_from_quat]
)
def test_leading_axes_and_extra_components(fn):
    rng = np.random.default_rng(3)
    arrays = [
        values(rng, (4, 5, 4)),
        np.asfortranarray(values(rng, (4, 5, 4))),
        values(rng, (5, 4, 4)).transpose(1, 0, 2),
        values(rng, (6, 5)),
        values(rng, (3, 1, 2, 4))[:, :, ::-1],
        values(rng, (0, 4)),
        values(rng, (1, 4)),
        values(rng, (2, 3)),
        values(rng, (8,)),
        np.array(1.0),
        values(rng, (3, 2, 4), special=0.05),
    ]
    cases = [
        (a,)
        if fn in (mu.quat_conjugate, mu.quat_inv, mu.matrix_from_quat)
        else (a, values(rng, a.shape))
        for a in arrays
    ]
    differential(fn, cases)


def test_frame_subtraction_bit_identical():
    rng = np.random.default_rng(5)
    cases = []
    for n, special in ((1, 0.05), (3, 0.0), (500, 0.0), (500, 1e-3)):
        for q in layouts(values(rng, (n, 4), special)).values():
            t, t2, q2 = (
                values(rng, (n, 3), special),
                values(rng, (n, 3), special),
                values(rng, (n, 4), special),
            )
            cases += [
                (t, q),
                (t, q, t2),
                (t, q, None, q2),
                (t, q, t2, q2),
                (t[0], q),
                (t, q[0]),
                (np.broadcast_to(t[:1], t.shape), q, t2),
                (t, q, np.broadcast_to(t2[:1], t.shape)),
            ]
    for _ in range(300):
        q, t = values(rng, (4,), 0.05), values(rng, (3,), 0.05)
        cases += [(t, q, values(rng, (3,), 0.05), values(rng, (4,), 0.05)), (t, q)]
    cases += [
        (values(rng, (2, 3, 3)), values(rng, (2, 3, 4)), None, values(rng, (2, 3, 4))),
        (np.zeros(3), np.ones(4), None, np.ones((1, 4))),
        (np.zeros(2), np.ones(4)),
        (np.zeros(3), np.ones(5)),
        (np.zeros((2, 3)), np.ones((3, 4))),
    ]
    differential(mu.subtract_frame_transforms, cases)


# --- SciPy-backed functions ------------------------------------------------------------


def rotation_cases(rng, rows, singles, special):
    cases = []
    for n in rows:
        for q in layouts(values(rng, (n, 4), special, spread=3)).values():
            cases.append(q)
    cases += [values(rng, (4,), special, spread=3) for _ in range(singles)]
    return cases


@pytest.mark.parametrize("special", [0.0, 0.03])
def test_matrix_from_quat_r_bit_identical(special):
    rng = np.random.default_rng(7)
    qs = rotation_cases(rng, (1, 2, 2000), 400, special)
    cases = [(q,) for q in qs] + [(list(q),) for q in qs if q.ndim == 1][:100]
    cases += [(np.zeros(4),), (np.zeros((3, 4)),), (values(rng, (2, 2, 4)),), ([1.0, 0.0, 0.0],)]
    differential(mu.matrix_from_quat_r, cases)


@pytest.mark.parametrize("special", [0.0, 0.03])
def test_world_to_body_vel_bit_identical(special):
    rng = np.random.default_rng(8)
    cases = []
    for q in rotation_cases(rng, (), 600, special):
        cases.append((values(rng, (3,), special), q))
        cases.append((values(rng, (3,), special), list(q)))
    for n in (1, 2, 3, 2000, 5000):  # 5000: past the size handed to NumPy's matmul
        for v in layouts(values(rng, (n, 3), special)).values():
            cases.append((v, values(rng, (4,), special, spread=2)))
    cases += [
        (np.ones(3), [0.0, 0.0, 0.0, 0.0]),
        (np.ones(3), [1.0, 0.0, 0.0]),
        (np.ones(4), [1.0, 0.0, 0.0, 0.0]),
        (np.ones((2, 2, 3)), [1.0, 0, 0, 0]),
        (np.ones(6)[::2], (1.0, 0.0, 0.0, 0.0, 9.0)),
    ]
    differential(mu.world_to_body_vel, cases)


@pytest.mark.parametrize("special", [0.0, 0.03])
def test_subtract_frame_transforms_r_bit_identical(special):
    rng = np.random.default_rng(9)
    cases = []
    for n in (1, 2, 5, 1000, 5000):
        for q in layouts(values(rng, (n, 4), special, spread=2)).values():
            t = values(rng, (n, 3), special)
            q2 = values(rng, (n, 4), special, spread=2)
            cases += [
                (t, q),
                (t, q, values(rng, (n, 3)), q2),
                (t[0], q, None, q2),
                (t, q[0]),
                (t[:1], q, t[:1]),
            ]
    for _ in range(300):
        q, t = values(rng, (4,), special, spread=2), values(rng, (3,), special)
        cases += [(t, q, values(rng, (3,)), values(rng, (4,), special, spread=2)), (t, q)]
    cases += [
        (np.ones((3, 3)), np.ones((2, 4))),
        (np.zeros(3), np.zeros(4)),
        (np.zeros(3), np.ones(4), None, np.ones((1, 4))),
    ]
    differential(mu.subtract_frame_transforms_r, cases)


@pytest.mark.parametrize("special", [0.0, 0.03])
def test_pelvis_to_torso_bit_identical(special):
    rng = np.random.default_rng(10)
    quat_cases, pose_cases = [], []
    angles = lambda: rng.choice(
        [float(rng.uniform(-7, 7)), 0.0, -0.0, np.pi, np.pi / 2, float(values(rng, ()))]
    )
    for _ in range(800):
        q = values(rng, (4,), special, spread=2)
        quat_cases += [(q, angles()), (list(q), angles())]
        pose_cases += [
            (values(rng, (3,), special), q, angles(), list(values(rng, (3,)))),
            (list(values(rng, (3,))), tuple(q), angles(), values(rng, (3,))),
        ]
    right = [np.cos(np.pi / 4), 0.0, 0.0, np.sin(np.pi / 4)]
    quat_cases += [
        ([1.0, 0, 0, 0], 0.0),
        (right, 2),
        ([0.0] * 4, 0.1),
        ([1.0, 0, 0], 0.1),
        (np.ones(5), 0.5),
        (np.ones(4), np.array([0.1])),
    ]
    pose_cases += [
        (np.zeros(3), [1.0, 0, 0, 0], 0.0, [0.0, 0, 0.1]),
        (np.zeros(3), right, 0.3, [0.1, 0.0, 0.0]),
        (np.zeros(3), [1.0, 0, 0, 0], np.pi, [0.0, 0, 0.1]),
        (np.zeros(3), [0.0] * 4, 0.1, [0.0, 0, 0.1]),
        (np.zeros(4), [1.0, 0, 0, 0], 0.1, [0.0, 0, 0.1]),
        (np.zeros(3), [1.0, 0, 0, 0], 0.1, np.ones(6)[::2]),
    ]
    differential(mu.pelvis_to_torso_quat, quat_cases)
    differential(mu.pelvis_to_torso_pose, pose_cases)


# --- the native path is the one taken, and it keeps NumPy's error handling --------------


@pytest.mark.parametrize(
    "call,numpy_name",
    [
        (lambda: mu.quat_conjugate(np.ones(4)), "array"),
        (lambda: mu.quat_inv(np.ones((3, 4))), "sum"),
        (lambda: mu.quat_mul(np.ones(4), np.ones(4)), "stack"),
        (lambda: mu.quat_mul_e(np.ones((2, 4)), np.ones((2, 4))), "stack"),
        (lambda: mu.quat_apply(np.ones(4), np.ones((2, 3))), "cross"),
        (lambda: mu.matrix_from_quat(np.ones(4)), "concatenate"),
        (lambda: mu.quat_rotate_inverse_np(np.ones((2, 4)), np.ones((2, 3))), "cross"),
        (lambda: mu.subtract_frame_transforms(np.ones(3), np.ones(4), None, np.ones(4)), "stack"),
    ],
)
def test_float64_arrays_are_served_without_numpy_calls(monkeypatch, call, numpy_name):
    def refuse(*args, **kwargs):
        raise AssertionError(f"numpy.{numpy_name} called")

    expected = call()
    monkeypatch.setattr(np, numpy_name, refuse)
    np.testing.assert_array_equal(leaves(call())[0], leaves(expected)[0])


@pytest.mark.parametrize(
    "call,numpy_name",
    [
        (lambda: mu.quat_conjugate([1.0, 2, 3, 4]), "array"),
        (lambda: mu.quat_mul(np.ones(4, np.float32), np.ones(4, np.float32)), "stack"),
        (lambda: mu.matrix_from_quat(np.zeros(4)), "concatenate"),
        (lambda: mu.quat_mul(np.array([np.nan, 0, 0, 0]), np.ones(4)), "stack"),
    ],
)
def test_other_inputs_take_the_generic_path(monkeypatch, call, numpy_name):
    def refuse(*args, **kwargs):
        raise LookupError(numpy_name)

    monkeypatch.setattr(np, numpy_name, refuse)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(LookupError):
            call()


def test_numpy_error_settings_apply():
    zero = np.zeros((2, 4))
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError):
            mu.matrix_from_quat(zero)
        with pytest.raises(FloatingPointError):
            mu.quat_mul(np.full(4, 1e300), np.full(4, 1e300))
    with np.errstate(all="ignore"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert np.isnan(mu.matrix_from_quat(zero)).all()
    with np.errstate(under="warn"):
        with pytest.warns(RuntimeWarning, match="underflow"):
            mu.quat_mul(np.full(4, 1e-200), np.full(4, 1e-200))


def test_large_batches_from_several_threads():
    rng = np.random.default_rng(12)
    q1, q2 = rng.standard_normal((50_000, 4)), rng.standard_normal((50_000, 4))
    expected = mu.quat_mul(q1, q2)
    results = [None] * 4

    def work(i):
        results[i] = mu.quat_mul(q1, q2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)
