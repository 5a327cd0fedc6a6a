#!/usr/bin/env bash
# Builds the source distribution and, from it, the wheel; installs the wheel into a fresh
# virtual environment, imports every module from outside the source tree and finds the
# type stubs installed with them.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
.venv/bin/python -m pip install -q build
.venv/bin/python -m build -q --outdir "$tmp/dist" . > "$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
ls "$tmp/dist"
# the sdist carries every tracked file but the CI scripts: an exclude pattern that matches
# too much would otherwise only show as a wheel built without a source
git ls-files | grep -v '^\.ci/' | sort > "$tmp/tracked"
tar tzf "$tmp"/dist/*.tar.gz | sed -n 's#^[^/]*/##p' | grep -v -e '/$' -e '^$' -e '^PKG-INFO$' | sort > "$tmp/packed"
if ! diff "$tmp/tracked" "$tmp/packed" > "$tmp/sdist.diff"; then
  echo "sdist and tracked files differ (< tracked only, > sdist only):"; cat "$tmp/sdist.diff"; exit 1
fi
python3 -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --upgrade pip
"$tmp/venv/bin/python" -m pip install -q torch==2.13.0
"$tmp/venv/bin/python" -m pip install -q "$tmp"/dist/*.whl
cd "$tmp"
"$tmp/venv/bin/python" - <<'PY'
import importlib, pathlib, sysconfig
site = pathlib.Path(sysconfig.get_paths()["platlib"])
for name in ("kinetrack", "math_utils", "clock", "rate", "latency"):
    m = importlib.import_module(name)
    print(f"{name:10s} {getattr(m, '__file__', None) or getattr(m.__spec__, 'origin', '')}")
    for stub in (site / f"{name}.pyi", site / f"{name}-stubs" / "__init__.pyi"):
        assert stub.is_file(), f"{stub} not installed"
print("stubs      beside the modules and as <name>-stubs")
PY
echo "wheel check: ok"
