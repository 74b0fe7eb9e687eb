#!/usr/bin/env bash
# Builds everything and runs the example that crashes on purpose. In a
# private mount namespace, where one can be made, its console and crash log
# are files of this script's, shown afterwards; elsewhere the report goes to
# standard error, as it does wherever the console cannot be opened.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

install_missing cmake g++ googletest
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

build=$PWD/build/default
example=$build/examples/crash_on_purpose
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section "running $example"
status=0
run_with_private_outputs "$build" "$work" "$example" || status=$?
if [ "$status" -eq 125 ]; then
  echo "(no private mount namespace here: the report goes to standard error)"
  status=0
  without_job_notice "$example" || status=$?
else
  section "what /dev/console received"
  cat "$work/console"
  section "what /proc/qel/crash.log received"
  cat "$work/crash.log"
fi
echo
echo "exit status $status ($([ "$status" -eq 134 ] && echo 'SIGABRT' || echo 'unexpected'))"
