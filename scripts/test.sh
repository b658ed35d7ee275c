#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the cores (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the Python tests of
# the modules installed in the project's environment .venv/ (see setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# From here on python3, pytest, cmake and ninja are the environment's own.
export VIRTUAL_ENV="$PWD/.venv" PATH="$PWD/.venv/bin:$PATH"

jobs=$(nproc 2>/dev/null || echo 2)
for variant in plain sanitize; do
  dir="build/cpp-$variant"
  flags=(-DPARLUNE_MODULES=OFF -DPARLUNE_TESTS=ON)
  [ "$variant" = sanitize ] && flags+=(-DPARLUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # End to end: the programs of this build, driven as their peers drive them.
  PARLUNE_BIN_DIR="$PWD/$dir/bin" python3 -m pytest -q -p no:cacheprovider tests/e2e
done

# The macOS layer, which nothing here builds: every .mm file compiled for
# syntax against GNUstep's Foundation and the declarations in
# tests/macos/include/, then the test that the check catches slips.
python3 tests/macos/check_syntax.py
python3 -m pytest -q -p no:cacheprovider tests/macos

# The application ships on CPython 3.9 and 3.13: where those interpreters
# are present, the Python tests also run there, each in a virtual
# environment of its own under build/, set up and kept current as .venv/ is.
find_python() {  # a working interpreter of version $1 (on PATH or under pyenv), or nothing
  local candidate
  for candidate in "python$1" "$(pyenv root 2>/dev/null)"/versions/"$1".*/bin/"python$1"; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c "import venv" 2>/dev/null; then
      command -v "$candidate"
      return
    fi
  done
}
for version in 3.9 3.13; do
  interpreter=$(find_python "$version")
  if [ -n "$interpreter" ]; then
    env_dir="build/venv-$version"
    scripts/setup.sh "$env_dir" "$interpreter"
    (cd tests/python && "../../$env_dir/bin/python" -m pytest -q -p no:cacheprovider)
  fi
done

# The modules once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# with the Python tests run against that build. The
# sanitizer runtime must be loaded first, so it is preloaded into the
# interpreter; espeak-ng, which the speech tests start, runs without it.
dir=build/py-sanitize
cmake -S . -B "$dir" -G Ninja -DPARLUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPARLUNE_PROGRAMS=OFF \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
mkdir -p "$dir/shim"
if espeak=$(command -v espeak-ng); then
  printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$espeak" >"$dir/shim/espeak-ng"
  chmod +x "$dir/shim/espeak-ng"
fi
root=$PWD
sanitized() {
  PATH="$root/$dir/shim:$PATH" PYTHONPATH="$root/$dir/python" ASAN_OPTIONS=detect_leaks=0 \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" "$@"
}
(cd tests/python && sanitized python3 -m pytest -q -p no:cacheprovider)

# The type stubs checked against the installed modules by mypy's stubtest
# (mypy comes with the test extra), with each interpreter the tests ran on.
(cd tests/python
 for python in python3 ../../build/venv-3.9/bin/python ../../build/venv-3.13/bin/python; do
   if command -v "$python" >/dev/null; then "$python" -m mypy.stubtest denoise tonelet glyphmend; fi
 done)

# From the tests folder, so that the source folders of the repository root
# cannot stand in for the installed modules.
cd tests/python
python3 -m pytest -q
