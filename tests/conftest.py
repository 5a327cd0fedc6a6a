import os
import shlex
import subprocess
import sys
import textwrap

import pytest

import kinetrack  # noqa: F401  -- loading the deliverable makes math_utils importable
from helpers import forced_generic

# A command prefix for child interpreters, where sys.executable cannot be started directly
# (under user-mode emulation, scripts/test-aarch64.sh sets the emulator here).
CHILD_LAUNCHER = shlex.split(os.environ.get("KT_TEST_LAUNCHER", ""))


@pytest.fixture
def run_python(tmp_path):
    """Run code in a fresh interpreter (import-time behaviour); returns stdout.

    With check=False the exit status is the child's own business: the finished process
    (returncode, stdout, stderr) is returned instead. A child that outlives `timeout`
    seconds is killed and fails the test (subprocess.TimeoutExpired)."""

    def run(code, path_dir=None, *, check=True, timeout=120):
        env_code = ""
        if path_dir is not None:
            env_code = f"import sys; sys.path.insert(0, {str(path_dir)!r})\n"
        proc = subprocess.run(
            [*CHILD_LAUNCHER, sys.executable, "-c", env_code + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            timeout=timeout,
        )
        if not check:
            return proc
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def generic_path():
    with forced_generic():
        yield


@pytest.fixture
def generic():
    """The context manager itself, for comparing both paths within one test."""
    return forced_generic
