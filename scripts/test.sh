#!/usr/bin/env bash
# Runs the whole test suite with what scripts/setup.sh installs: the CMake
# workflows (configure, build, test) of the host builds (g++ with warnings
# as errors, clang++, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer for the concurrency cases), of the MIPS32 big-endian
# target, cross-built and run under QEMU user emulation, and of the style
# checks; then the target's own kernel booted in QEMU's full-system
# emulation, built while the rest builds.
#
# The suites run side by side, up to half as many at once as there are
# CPUs (QEL_PARALLEL_SUITES sets it), the builds among them sharing the
# CPUs; a suite's output is shown whole when it ends. Every suite runs even
# after one fails, so that one run shows all failures.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

cpus=$(nproc)
parallel_suites=${QEL_PARALLEL_SUITES:-$((cpus / 2 > 0 ? cpus / 2 : 1))}
# The five workflows' builds that run at once share the CPUs: more C++
# compile jobs than CPUs would only wait, each holding hundreds of MB, and
# starve the timed cases of the suites already testing. The kernel, whose
# C compiles are small, takes a job per CPU: the booted run waits for it.
builds_at_once=$((parallel_suites < 5 ? parallel_suites : 5))
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(((cpus + builds_at_once - 1) / builds_at_once))}
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"

# What each suite runs. The longest first: the target's workflow, which the
# booted kernel's run follows, and that run's kernel.
queue=(mips kernel tsan ci clang asan style)
run_suite() {
  case $1 in
    kernel) bash tests/system/build_kernel.sh build/mips ;;
    system) bash tests/system/run.sh build/mips ;;
    *) cmake --workflow --preset "$1" ;;
  esac
}

declare -A suite_of_job=() started=() took=()
failed=()
start_suite() {
  local suite=$1
  run_suite "$suite" >"$logs/$suite.log" 2>&1 </dev/null &
  suite_of_job[$!]=$suite
  started[$suite]=$SECONDS
}
# Waits for any suite to end, shows its output and notes how it went.
finish_suite() {
  local job status=0
  wait -n -p job || status=$?
  local suite=${suite_of_job[$job]}
  unset "suite_of_job[$job]"
  took[$suite]=$((SECONDS - started[$suite]))
  section "$suite ($([ "$status" -eq 0 ] && echo passed || echo FAILED) in ${took[$suite]} s)"
  cat "$logs/$suite.log"
  if [ "$status" -ne 0 ]; then
    failed+=("$suite")
    [ "$suite" != mips ] || failed+=(system)
  elif [ "$suite" = mips ]; then
    queue=(system "${queue[@]}")
  fi
}

while [ ${#queue[@]} -gt 0 ] || [ ${#suite_of_job[@]} -gt 0 ]; do
  while [ ${#queue[@]} -gt 0 ] && [ ${#suite_of_job[@]} -lt "$parallel_suites" ]; do
    start_suite "${queue[0]}"
    queue=("${queue[@]:1}")
  done
  finish_suite
done

section "times"
for suite in "${!took[@]}"; do
  printf '%-8s %4d s\n' "$suite" "${took[$suite]}"
done | sort -k2 -n -r
echo "whole run: $SECONDS s on $cpus CPUs, $parallel_suites suites at once"

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all suites passed: ci clang asan tsan mips kernel system style"
