#!/usr/bin/env bash
# Writes the ABI baselines of both libraries, and their exported symbols,
# from fresh host and MIPS builds. Run it only when an exported interface is
# meant to change, and commit what it changes under abi/.
set -euo pipefail
cd "$(dirname "$0")/.."
libraries=(qelcppterminatehandler qelcppterminatehandler_fatal_signals)
for preset in ci mips; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "${libraries[@]}"
done
for library in "${libraries[@]}"; do
  for build in ci:x86_64 mips:mips; do
    abidw --headers-dir include --no-corpus-path --no-comp-dir-path --short-locs --drop-undefined-syms \
      --out-file "abi/$library-${build#*:}.abi" "build/${build%%:*}/lib$library.so.1.0.0"
  done
done
exported_symbols() {
  nm -D --defined-only --format=posix "build/ci/lib$1.so.1.0.0" | cut -d' ' -f1 | sort >"abi/$2"
}
exported_symbols qelcppterminatehandler exported_symbols.txt
exported_symbols qelcppterminatehandler_fatal_signals fatal_signals_exported_symbols.txt
