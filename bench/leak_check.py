"""Runs every public call many times, with good and with bad arguments, and prints the
process's resident memory before and after: it must stay flat (no leaked references).

    python bench/leak_check.py [calls]
"""
import sys

import numpy as np

import kinetrack  # noqa: F401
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
