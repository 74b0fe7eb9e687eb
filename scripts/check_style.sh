#!/usr/bin/env bash
# Fails on any formatting difference from .clang-format and on any
# clang-tidy finding in the library's sources. Needs a configured build
# with compile_commands.json (the ci preset makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
clang-tidy -p "$build" --quiet src/*.cpp 2> >(grep -v "warnings generated" >&2)
echo "style: clang-format and clang-tidy found nothing"
