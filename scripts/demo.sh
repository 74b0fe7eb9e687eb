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

example=$PWD/build/default/examples/crash_on_purpose
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/console" "$work/crash.log"
mkdir "$work/real-proc"

# Inside the namespace: our files over /dev/console and /proc/qel/crash.log.
inside='
  mount --bind "$1/console" /dev/console &&
  mount --rbind /proc "$1/real-proc" &&
  mount -t tmpfs tmpfs /proc &&
  ln -s "$1/real-proc/self" /proc/self &&
  mkdir /proc/qel && touch /proc/qel/crash.log &&
  mount --bind "$1/crash.log" /proc/qel/crash.log || exit 125
  exec "$2"'

section "running $example"
status=0
if [ "$(id -u)" -eq 0 ]; then
  unshare --mount --propagation private sh -c "$inside" sh "$work" "$example" || status=$?
else
  unshare --map-root-user --mount --propagation private sh -c "$inside" sh "$work" "$example" || status=$?
fi
if [ "$status" -eq 125 ] || [ "$status" -eq 1 ]; then
  echo "(no private mount namespace here: the report goes to standard error)"
  status=0
  "$example" || status=$?
else
  section "what /dev/console received"
  cat "$work/console"
  section "what /proc/qel/crash.log received"
  cat "$work/crash.log"
fi
echo
echo "exit status $status ($([ "$status" -eq 134 ] && echo 'SIGABRT' || echo 'unexpected'))"
