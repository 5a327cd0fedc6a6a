#!/usr/bin/env bash
# CPython 3.10 leg: builds the package from this tree into .venv-py310 with CPython 3.10
# (pyenv's) and runs the whole test suite there. NumPy and SciPy resolve to their last
# releases for 3.10, so the set-up probes take their other branches; torch==2.13.0 comes
# from PyPI as a CUDA build for 3.10 (about 4.7 GB in the venv).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "test-py310: $*" >&2
  exit 1
}

# Newest CPython 3.10 under pyenv (PYENV_ROOT, else ~/.pyenv), else python3.10 on PATH.
find_python310() {
  local root=${PYENV_ROOT:-$HOME/.pyenv} best=""
  for p in "$root"/versions/3.10.*/bin/python3.10; do
    [[ -x $p ]] && best=$p
  done
  if [[ -z $best ]] && command -v python3.10 > /dev/null; then
    best=$(command -v python3.10)
  fi
  [[ -n $best ]] && "$best" -c 'import sys, venv; assert sys.version_info[:2] == (3, 10)' 2> /dev/null &&
    echo "$best"
}
py=$(find_python310) ||
  fail "no CPython 3.10 found (looked in ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.10.* and on PATH); install one, e.g. 'pyenv install 3.10'"
echo "test-py310: $("$py" -VV | head -n 1) ($py)"

venv=.venv-py310
"$py" -m venv "$venv"
pip() { "$venv/bin/python" -m pip -q "$@" || fail "pip install $* failed (is it in the package cache?)"; }
pip install --upgrade pip
pip install torch==2.13.0
pip install ".[test]"
"$venv/bin/python" - <<'PY'
import sys, numpy, scipy, torch
assert sys.version_info[:2] == (3, 10), sys.version
print(f"test-py310: numpy {numpy.__version__}, scipy {scipy.__version__}, torch {torch.__version__}")
PY
"$venv/bin/python" scripts/native_paths.py | tail -n 1
"$venv/bin/python" -m pytest -rs "$@"
