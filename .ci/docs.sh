#!/usr/bin/env bash
# The API reference: Doxygen over the public headers; any warning fails.
#   .ci/docs.sh [BUILD]   (default build/default, already configured)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build "${1:-build/default}" --target docs
