#!/usr/bin/env bash
# Runs the benchmarks and prints their figures: the guard pair's time and
# instructions against the baseline, the crash path's whole-process time
# against the runtime's default handler, the library's size, and the host
# tools' speed on generated crash logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

install_missing cmake g++ googletest libbenchmark-dev valgrind python3 llvm postgresql python3-psycopg \
  python3-starlette python3-uvicorn python3-httpx curl
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build=build/default

section "guard pair, time (Google Benchmark)"
"$build/bench/guard_benchmark" --benchmark_min_time=0.2 --benchmark_color=false

section "guard pair, instructions (callgrind)"
bash scripts/guard_instructions.sh "$build"

section "crash path, whole process"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_with_private_outputs "$build" "$work" "$PWD/$build/bench/crash_timer" "$PWD/$build/bench/crash_process" 200 ||
  echo "(no private mount namespace here: the crash path is not timed, so as not to write to the real console)"

section "host tools: symbolizer and triage"
probe=$PWD/$build/tests/backtrace/backtrace_probe
samples=()
for how in program library vector_at; do
  mkdir -p "$work/$how"
  if run_with_private_outputs "$build" "$work/$how" "$probe" "$how" 2>/dev/null; [ -s "$work/$how/crash.log" ]; then
    cp "$work/$how/crash.log" "$work/$how.log"
    samples+=("$work/$how.log")
  fi
done
if [ ${#samples[@]} -eq 3 ]; then
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/tools_benchmark.py "$work" "${samples[@]}"
  section "host tools: triage's memory over a growing log"
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/triage_memory.py "$work" "${samples[@]}"
  section "host tools: a fleet's crash history"
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/history_benchmark.py "$work" "${samples[@]}"
  section "host tools: the collector"
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/collector_benchmark.py "$work" "${samples[@]}"
else
  echo "(no private mount namespace here: no crash logs to generate from)"
fi

section "size"
bash scripts/library_figures.sh "$build"
if command -v mips-linux-gnu-g++ >/dev/null; then
  cmake --preset mips >/dev/null
  cmake --build --preset mips --target qelcppterminatehandler >/dev/null
  bash scripts/library_figures.sh build/mips mips-linux-gnu-
fi
