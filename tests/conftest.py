import kinetrack  # noqa: F401  -- loading the deliverable makes math_utils importable

import contextlib
import os
import shlex
import subprocess
import sys
import textwrap

import pytest

# A command prefix for child interpreters, where sys.executable cannot be started directly
# (under user-mode emulation, scripts/test-aarch64.sh sets the emulator here).
CHILD_LAUNCHER = shlex.split(os.environ.get("KT_TEST_LAUNCHER", ""))


@pytest.fixture
def run_python(tmp_path):
    """Run code in a fresh interpreter (import-time behaviour); returns stdout."""

    def run(code, path_dir=None):
        env_code = ""
        if path_dir is not None:
            env_code = f"import sys; sys.path.insert(0, {str(path_dir)!r})\n"
        proc = subprocess.run(
            [*CHILD_LAUNCHER, sys.executable, "-c", env_code + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


class _Forward:
    """Stands in for a module or class and forwards every attribute to it."""

    def __init__(self, target):
        object.__setattr__(self, "_target", target)

    def __getattr__(self, name):
        return getattr(self._target, name)


@contextlib.contextmanager
def forced_generic():
    """Rebinds math_utils' np and R (and kinetrack's np) to forwarding stand-ins, so
    every function takes its generic path with the very same libraries underneath."""
    import math_utils

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(math_utils, "np", _Forward(math_utils.np))
        mp.setattr(math_utils, "R", _Forward(math_utils.R))
        mp.setattr(kinetrack, "np", _Forward(kinetrack.np))
        yield


@pytest.fixture
def generic_path():
    with forced_generic():
        yield


@pytest.fixture
def generic():
    """The context manager itself, for comparing both paths within one test."""
    return forced_generic
