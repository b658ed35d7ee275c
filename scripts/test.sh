#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the cores (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the Python tests of
# the installed modules.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
for variant in plain sanitize; do
  dir="build/cpp-$variant"
  flags=(-DPARLUNE_MODULES=OFF -DPARLUNE_TESTS=ON)
  [ "$variant" = sanitize ] && flags+=(-DPARLUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# From the tests folder, so that the source folders of the repository root
# cannot stand in for the installed modules.
cd tests/python
python3 -m pytest -q
