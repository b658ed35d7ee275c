#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian machine (system packages
# with apt-get, Python packages with pip) and builds and installs the three
# extension modules into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential pkg-config libkissfft-dev libgtest-dev espeak-ng nlohmann-json3-dev libplist-dev libplist-utils clang libgnustep-base-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export PIP_ROOT_USER_ACTION=ignore
# The build tools, also for the test builds that CMake makes directly
# (nanobind at the version pyproject.toml pins).
nanobind=$(grep -o '"nanobind[^"]*"' pyproject.toml | tr -d '"')
python3 -m pip install -q --disable-pip-version-check "cmake>=3.18" ninja "$nanobind"
python3 -m pip install -q --disable-pip-version-check ".[test,integration]"
