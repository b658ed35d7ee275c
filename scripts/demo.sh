#!/usr/bin/env bash
# Sets everything up, then runs the main job: a text file is read aloud in a
# voice cloned from a few recordings, handing over to the built-in voice
# once the budget of cloned speech is spent. The reading lands in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 demo/read_aloud.py "$@"
