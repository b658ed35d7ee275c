#!/usr/bin/env bash
# Sets everything up, then runs the main job: the denoiser cleans a real
# noisy speech recording and reports what it removed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 demo/denoise_demo.py "$@"
