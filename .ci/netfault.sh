#!/usr/bin/env bash
# Prints the figures that the network-fault scenarios (tests/netfault)
# measured in the last test run of a build, one line each. Run as root, as
# CI is, every scenario must have run there: one that skipped (no figures)
# fails this step.
#
#   .ci/netfault.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: .ci/netfault.sh BUILD_DIR}
listing=$(ctest --test-dir "$build" -N -L netfault)
names=$(sed -n 's/.*Test *#[0-9]*: netfault\.\([A-Za-z0-9_]*\)$/\1/p' <<<"$listing")
[[ -n $names ]] || { echo "netfault: no scenarios are registered in $build" >&2; exit 1; }

missing=0
for name in $names; do
  figures="$build/tests/netfault/figures/$name.txt"
  if [[ -s $figures ]]; then
    sed "s/^/netfault.$name: /" "$figures"
  else
    echo "netfault.$name: no figures: the scenario did not run"
    missing=1
  fi
done
if [[ $missing -eq 1 && $(id -u) -eq 0 ]]; then
  echo "netfault: run as root, every scenario must run (see the skip line in its test output)" >&2
  exit 1
fi
