#!/usr/bin/env bash
# Checks the type stubs in stubs/ against the built modules in .venv (made by
# scripts/test.sh): the installed copies are the ones in the tree, stubtest finds no
# difference, the demo and the README's usage snippet type-check, and a checker run outside
# the project (no config, stubs only from site-packages) sees the declared signatures.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || source scripts/venv.sh
py="$PWD/.venv/bin/python"
# A .venv made before mypy joined the test extra lacks it.
"$py" -c 'import mypy' 2>/dev/null || "$py" -m pip install -q "mypy>=1.11"
"$py" -m mypy --version
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
modules=(kinetrack math_utils clock rate latency)

echo "== installed stubs"
site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for m in "${modules[@]}"; do
  for f in "$site/$m.pyi" "$site/$m-stubs/__init__.pyi"; do
    cmp -s "stubs/$m.pyi" "$f" || { echo "$f differs from stubs/$m.pyi (or is missing): rerun scripts/test.sh"; exit 1; }
  done
done
echo "beside the modules and as <name>-stubs in $site: same as stubs/"

echo "== stubtest"
# stubtest imports each module by name; math_utils exists only once kinetrack is loaded.
"$py" -c 'import sys, kinetrack; from mypy.stubtest import main; sys.exit(main())' \
  --mypy-config-file pyproject.toml --allowlist stubs/stubtest-allowlist.txt "${modules[@]}"

echo "== mypy: examples/demo.py and the README's usage snippet"
awk '/^```python$/ {on=1; next} /^```$/ {on=0} on' README.md > "$tmp/readme_usage.py"
[ -s "$tmp/readme_usage.py" ] || { echo "no python block in README.md"; exit 1; }
"$py" -m mypy --config-file pyproject.toml --check-untyped-defs examples/demo.py "$tmp/readme_usage.py"

echo "== mypy as a user of the installed package"
mkdir "$tmp/user"
cat > "$tmp/user/use.py" <<'PY'
import numpy as np
import kinetrack
import math_utils as mu

q = np.array([1.0, 0.0, 0.0, 0.0])
mu.quat_mul(1, 2)
reveal_type(mu.quat_inv(q))
reveal_type(kinetrack.Wbt_env(".").anchor_quat_w)
PY
out=$(cd "$tmp/user" && "$py" -m mypy use.py 2>&1) && rc=0 || rc=$?
echo "$out"
[ "$rc" = 1 ] \
  && [ "$(grep -c 'to "quat_mul" has incompatible type "int"; expected "ndarray' <<<"$out")" = 2 ] \
  && [ "$(grep -c 'Revealed type is "numpy.ndarray' <<<"$out")" = 2 ] \
  && grep -q '^Found 2 errors' <<<"$out" \
  || { echo "the installed stubs are not what a checker sees"; exit 1; }
echo "stub check: ok"
