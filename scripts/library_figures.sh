#!/usr/bin/env bash
# Prints the stripped size and the dynamic relocation count of a built
# library: scripts/library_figures.sh BUILD_DIR [TOOL_PREFIX]
set -euo pipefail
build=$1
prefix=${2:-}
library=$build/libqelcppterminatehandler.so.1.0.0
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"${prefix}strip" -o "$stripped" "$library"
relocations=$("${prefix}readelf" -r -W "$library" | grep -cE '^[0-9a-f]+ ' || true)
read -r text data bss _ < <("${prefix}size" "$library" | tail -n 1)
printf '%s: stripped %d bytes (text %d, data %d, bss %d), %d dynamic relocations\n' \
  "$library" "$(stat -c %s "$stripped")" "$text" "$data" "$bss" "$relocations"
