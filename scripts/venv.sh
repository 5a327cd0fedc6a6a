# Sourced: creates .venv if needed and installs the package from this tree with its
# test extra. torch is pinned to the CPU build that this platform provides.
python3 -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q torch==2.13.0
.venv/bin/python -m pip install -q ".[test]"
