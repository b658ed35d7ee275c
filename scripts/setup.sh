#!/usr/bin/env bash
# Installs what the project needs on a Debian or Ubuntu machine and builds
# and installs the three extension modules and the two programs into a
# virtual environment of the project's own, never into the system's Python:
#
#     scripts/setup.sh [VENV [PYTHON]]
#
# VENV (default .venv, relative to the repository root) is made from PYTHON
# (default: the first python3 on PATH; on a stock machine the distribution's,
# a pyenv or conda Python serves as well). System packages come from apt-get
# where missing, with python3-venv and python3-dev when the distribution's
# Python makes the environment. Python packages come from pip: the build
# tools, then the project with its test and integration extras, built in the
# environment itself so that build/ is reused from one install to the next.
# When nothing the build depends on has changed since the last install into
# VENV, neither apt-get nor pip runs.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${1:-.venv}
python=${2:-python3}

packages=(build-essential pkg-config libkissfft-dev libgtest-dev espeak-ng nlohmann-json3-dev libplist-dev libplist-utils clang libgnustep-base-dev)
# The distribution's Python (installed under /usr) makes virtual environments
# and builds extension modules only with these two.
if ! command -v "$python" >/dev/null || [ "$("$python" -c 'import sys; print(sys.base_prefix)')" = /usr ]; then
  packages+=(python3-venv python3-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The environment, made afresh when it cannot run pip (a failed earlier
# attempt, or an interpreter that has since gone).
if [ -e "$venv" ] && [ ! -f "$venv/pyvenv.cfg" ]; then
  echo "setup.sh: $venv exists and is not a virtual environment" >&2
  exit 1
fi
if ! "$venv/bin/python" -c "import pip" 2>/dev/null; then
  "$python" -m venv --clear "$venv"
fi

# What the installed build depends on: every file but the tests, the
# demonstrations, the benchmarks, the documents and the other scripts.
sources_stamp() {
  find . \( -path ./.git -o -path ./build -o -path ./out -o -path ./tests -o -path ./demo -o -path ./bench \
            -o -path ./.ci -o -path "./${venv#./}" -o -name '.venv*' -o -name __pycache__ -o -name .pytest_cache \
            -o -name '*.egg-info' \) -prune \
       -o -type f ! -name '*.md' ! \( -path './scripts/*' ! -path ./scripts/setup.sh \) -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum
}
stamp_file="$venv/.parlune-installed"
stamp=$(sources_stamp)
if [ "$(cat "$stamp_file" 2>/dev/null)" = "$stamp" ] &&
   "$venv/bin/python" -I -c "import importlib.util as u, sys; sys.exit(not all(map(u.find_spec, ('denoise', 'tonelet', 'glyphmend'))))"; then
  exit 0
fi

export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
pip=("$venv/bin/python" -m pip install -q)
# The build requirements of pyproject.toml and the build tools, also for the
# test builds that CMake makes directly.
read -ra requires <<<"$(sed -n 's/^requires = \[\(.*\)\]$/\1/p' pyproject.toml | tr -d '",')"
"${pip[@]}" "cmake>=3.18" ninja "${requires[@]}"
rm -f "$stamp_file"
"${pip[@]}" --no-build-isolation ".[test,integration]"
echo "$stamp" >"$stamp_file"
