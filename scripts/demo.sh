#!/usr/bin/env bash
# Builds the package from source into .venv and runs the demo control loop.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
.venv/bin/python examples/demo.py "$@"
