#!/usr/bin/env bash
# Runs the whole test suite: the host builds (g++ with warnings as errors,
# clang++, AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer
# for the concurrency cases) and the MIPS32 big-endian target, cross-built
# and run under QEMU user emulation, then on its own kernel booted in QEMU's
# full-system emulation. As root it first installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

install_missing cmake g++ clang googletest libbenchmark-dev strace valgrind pkg-config abigail-tools clang-format clang-tidy \
  g++-mips-linux-gnu qemu-user \
  qemu-system-mips linux-source-6.1 make bc bison flex libelf-dev libssl-dev xz-utils jq \
  python3 python3-pytest python3-setuptools python3-pip llvm debuginfod postgresql python3-psycopg chromium \
  python3-starlette python3-uvicorn python3-httpx curl busybox openssl

# Every suite runs even after one fails, so that one run shows all failures.
failed=()
for preset in ci clang asan tsan mips; do
  section "$preset"
  { cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$(nproc)" &&
    ctest --preset "$preset"; } || failed+=("$preset")
done

# The target's own kernel, booted in full-system emulation, with the MIPS
# build's library, examples and test suite.
section "system"
if [[ " ${failed[*]} " == *" mips "* ]]; then
  failed+=(system)
else
  bash tests/system/run.sh build/mips || failed+=(system)
fi

section "style"
bash scripts/check_style.sh build/ci || failed+=(style)

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all suites passed: ci clang asan tsan mips system style"
