#!/usr/bin/env bash
# Runs the benchmarks and prints their figures: the guard pair's time and
# instructions against the baseline, the crash path's whole-process time
# against the runtime's default handler, the library's size, and the host
# tools' speed on generated crash logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

install_missing cmake g++ googletest libbenchmark-dev valgrind python3 llvm postgresql python3-psycopg \
  python3-starlette python3-uvicorn python3-uvloop python3-httptools python3-httpx curl
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build=build/default

# A throw-away PostgreSQL server for the history benchmark, in a folder of
# its own under /tmp reachable only through its Unix socket there, run as
# nobody when we are root (the server refuses root): start_postgres sets
# postgres_url to its maintenance database; stop_postgres stops it and
# removes the folder. start_postgres fails where Debian's postgresql is
# missing.
postgres_folder= postgres_url= postgres_bin= postgres_owner=()
start_postgres() {
  local initdb
  initdb=$(dpkg -L postgresql-15 2>/dev/null | grep 'bin/initdb$') || return 1
  postgres_bin=$(dirname "$initdb")
  postgres_folder=$(mktemp -d /tmp/qel-bench-postgres.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody: "$postgres_folder"
    postgres_owner=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  (cd "$postgres_folder" &&
    "${postgres_owner[@]}" "$initdb" -D data -U qel --auth=trust -E UTF8 --no-locale --no-sync >/dev/null &&
    "${postgres_owner[@]}" "$postgres_bin/pg_ctl" -D data -l server.log -w \
      -o "-c listen_addresses='' -k $postgres_folder" start >/dev/null) || return 1
  postgres_url="postgresql://qel@/postgres?host=$postgres_folder"
}
stop_postgres() {
  [ -n "$postgres_folder" ] || return 0
  if [ -f "$postgres_folder/data/postmaster.pid" ]; then
    (cd "$postgres_folder" && "${postgres_owner[@]}" "$postgres_bin/pg_ctl" -D data -w -m fast stop >/dev/null) || true
  fi
  rm -rf "$postgres_folder"
}

section "guard pair, time (Google Benchmark)"
"$build/bench/guard_benchmark" --benchmark_min_time=0.2 --benchmark_color=false

section "guard pair, instructions (callgrind)"
bash scripts/guard_instructions.sh "$build"

section "crash path, whole process"
work=$(mktemp -d)
trap 'stop_postgres; rm -rf "$work"' EXIT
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
  postgres=()
  if start_postgres; then
    postgres=(--postgres "$postgres_url")
  fi
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/history_benchmark.py "${postgres[@]}" "$work" "${samples[@]}"
  section "host tools: the history as the fleet grows"
  PYTHONPATH=$PWD/tools:$PWD/bench /usr/bin/python3 bench/history_growth.py "${postgres[@]}" "$work"
  section "host tools: the collector"
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/collector_benchmark.py "${postgres[@]}" "$work" "${samples[@]}"
  section "host tools: the collector's memory under attack"
  PYTHONPATH=$PWD/tools /usr/bin/python3 bench/collector_attacks.py "$work/attacks"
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
