#!/bin/sh
# Builds and installs orvanepy_bin into the checkout's virtual environment
# .venv (or $VENV), creating it with python3 (or $PYTHON) on first use.
#
#   sh tools/install.sh          # the module and its dependencies
#   sh tools/install.sh test     # the same with extras, e.g. test or test,bench
#
# The build runs inside .venv, not in a throwaway build environment, and
# keeps its directory under build/, so that a later install recompiles only
# what changed instead of everything.
set -eu
cd "$(dirname "$0")/.."

venv="${VENV:-.venv}"
if [ ! -x "$venv/bin/python" ]; then
    "${PYTHON:-python3}" -m venv "$venv"
fi
py="$venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# The build requirements named in pyproject.toml, then whatever the build
# backend asks for on top (cmake and ninja when the system has none).
"$py" - <<'PYEOF'
import re
import subprocess
import sys

text = open("pyproject.toml", encoding="utf-8").read()
table = re.search(r"^\[build-system\]$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
requires = re.findall(r'"([^"]+)"', re.search(r"requires\s*=\s*\[(.*?)\]", table, re.S).group(1))
pip = [sys.executable, "-m", "pip", "install", "-q"]
subprocess.run(pip + requires, check=True)
from scikit_build_core.build import get_requires_for_build_wheel
more = get_requires_for_build_wheel()
if more:
    subprocess.run(pip + more, check=True)
PYEOF

target=.
if [ $# -gt 0 ]; then
    target=".[$1]"
fi
"$py" -m pip install --no-build-isolation "$target"
