#!/usr/bin/env bash
# Instructions per guard pair and per baseline pair, counted by callgrind
# (deterministic, whatever the machine's load), and their ratio:
# scripts/guard_instructions.sh BUILD_DIR
set -euo pipefail
program=$1/bench/guard_instructions
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
few=1000
many=11000

instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" "$program" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p' "$work/out"
}

per_pair() {
  local low high
  low=$(instructions "$1" "$2" $few)
  high=$(instructions "$1" "$2" $many)
  echo $(((high - low) / (many - few)))
}

for label in label_15 label_40 std_string_40; do
  guard=$(per_pair guard $label)
  baseline=$(per_pair baseline $label)
  awk -v label="$label" -v g="$guard" -v b="$baseline" \
    'BEGIN { printf "instructions per pair %-14s guard %d, baseline %d, ratio %.2f\n", label, g, b, g / b }'
done
