#!/usr/bin/env bash
# One preset's configure, build and test run, with its duration:
#   .ci/preset.sh NAME
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
cmake --preset "$1"
cmake --build --preset "$1"
ctest --preset "$1"
echo "ci: preset $1 passed in $((SECONDS - start)) s"
