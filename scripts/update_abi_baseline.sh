#!/usr/bin/env bash
# Writes the ABI baselines from fresh host and MIPS builds. Run it only when
# the exported interface is meant to change, and commit the result with
# abi/exported_symbols.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in ci mips; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target qelcppterminatehandler
done
dump() {
  abidw --headers-dir include --no-corpus-path --no-comp-dir-path --short-locs --drop-undefined-syms \
    --out-file "$2" "$1"
}
dump build/ci/libqelcppterminatehandler.so.1.0.0 abi/qelcppterminatehandler-x86_64.abi
dump build/mips/libqelcppterminatehandler.so.1.0.0 abi/qelcppterminatehandler-mips.abi
nm -D --defined-only --format=posix build/ci/libqelcppterminatehandler.so.1.0.0 | cut -d' ' -f1 | sort \
  >abi/exported_symbols.txt
