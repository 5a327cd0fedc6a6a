"""Native batches keep the GIL for short work and give it up for long work.

Taking the GIL back from a busy thread costs up to a whole switch interval, so a call that
releases it for microseconds of work can cost milliseconds. With the switch interval set
far out of reach, another thread can only run while a call releases the GIL, so a counter
that thread bumps tells whether the call released it, with no timing involved.
"""

import sys
import threading
import time

import numpy as np
import pytest

import math_utils as mu


@pytest.fixture
def watcher():
    """A thread that counts each time it holds the GIL, sleeping (and so releasing it)
    between counts; returns a function giving the count."""
    count = [0]
    stop = threading.Event()
    saved = sys.getswitchinterval()

    def run():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    try:
        yield lambda: count[0]
    finally:
        stop.set()
        sys.setswitchinterval(saved)
        thread.join()


def released(counter, fn, *args):
    before = counter()
    fn(*args)
    return counter() != before


def align_quat(q):
    return mu.TransformAlignment(quat=np.array([0.1, 0.2, 0.3, 0.9])).align_quat(q)


def quats(n):
    q = np.random.default_rng(n).standard_normal((n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


CALLS = {
    "quat_mul": lambda q: mu.quat_mul(q, q),
    "quat_inv": mu.quat_inv,
    "matrix_from_quat": mu.matrix_from_quat,
    "subtract_frame_transforms": lambda q: mu.subtract_frame_transforms(q[:, :3], q),
    "align_quat": align_quat,
}


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("rows", [4096, 65536])
def test_short_batches_keep_the_gil(watcher, name, rows):
    q = quats(rows)
    assert not any(released(watcher, CALLS[name], q) for _ in range(5))


@pytest.mark.parametrize("name", ["quat_mul", "matrix_from_quat"])
def test_long_batches_release_the_gil(watcher, name):
    q = quats(1 << 21)
    assert any(released(watcher, CALLS[name], q) for _ in range(3))
