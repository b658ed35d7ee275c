#!/usr/bin/env bash
# Sets everything up (into the project's environment .venv/, see setup.sh),
# then runs the main job: a text file is read aloud in a voice cloned from a
# few recordings, handing over to the built-in voice once the budget of
# cloned speech is spent. The reading lands in out/. Options and the text
# file are passed on: scripts/demo.sh --help lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python demo/read_aloud.py "$@"
