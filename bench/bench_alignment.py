"""TransformAlignment: native path against the generic path (same libraries underneath)
and against the plain SciPy formulation, single pose and a batch. Prints ratios.

    python bench/bench_alignment.py
"""

import logging
import sys
import timeit
from pathlib import Path

import numpy as np
from scipy.spatial.transform import Rotation as R

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import kinetrack  # noqa: E402,F401
from helpers import forced_generic  # noqa: E402
from math_utils import TransformAlignment  # noqa: E402

logging.getLogger("math_utils").setLevel(logging.ERROR)


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    rng = np.random.default_rng(0)
    t = TransformAlignment(yaw_only=True, xy_only=True)
    t.set_base(quat=R.random(1, random_state=1).as_quat(), pos=rng.normal(size=(1, 3)))
    base = t.R_base
    cases = {
        "single": (rng.normal(size=(1, 4)), rng.normal(size=(1, 3))),
        "batch 100000": (rng.normal(size=(100_000, 4)), rng.normal(size=(100_000, 3))),
    }
    print(
        f"{'operation':28s} {'native':>10s} {'generic':>10s} {'scipy':>10s} {'gen/nat':>8s} {'sci/nat':>8s}"
    )
    for label, (q, p) in cases.items():
        n = 2000 if q.shape[0] == 1 else 5
        ops = {
            "align_quat": (
                lambda: t.align_quat(q),
                lambda: (base.inv() * R.from_quat(q)).as_quat(),
            ),
            "align_pos": (lambda: t.align_pos(p), lambda: base.inv().apply(p - t.p_base)),
            "align_xyz": (lambda: t.align_xyz(p), lambda: base.inv().apply(p)),
        }
        for name, (fn, plain) in ops.items():
            native = best(fn, n)
            with forced_generic():
                generic = best(fn, n)
            scipy = best(plain, n)
            print(
                f"{name + ' ' + label:28s} {native * 1e6:9.2f}u {generic * 1e6:9.2f}u {scipy * 1e6:9.2f}u "
                f"{generic / native:7.1f}x {scipy / native:7.1f}x"
            )
        copy = best(lambda: q.copy(), n)
        print(f"{'(copy of the input ' + label + ')':28s} {copy * 1e6:9.2f}u")


if __name__ == "__main__":
    main()
