#!/usr/bin/env bash
# Builds the package from source into .venv and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
.venv/bin/python -m pytest "$@"
