#!/usr/bin/env bash
# Installs the Debian packages that building and testing need and that are
# missing (as root; elsewhere it names them and fails). scripts/test.sh
# then runs with what is here.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

packages=(
  # The builds: host, sanitizers, cross, benchmarks.
  cmake g++ clang googletest libbenchmark-dev pkg-config g++-mips-linux-gnu
  # The tests' own tools: tracing, leak checks, ABI, style, emulation.
  strace valgrind abigail-tools clang-format clang-tidy qemu-user qemu-system-mips
  # The target's kernel for the full-system run.
  linux-source-6.1 make bc bison flex libelf-dev libssl-dev xz-utils jq
  # The host tools and what their tests run: Python with its stores, HTTP
  # stack (with its event loop and HTTP parser in C), type checker and
  # linter; debuginfod, a browser, shell tools.
  python3 python3-pytest python3-setuptools python3-pip python3-venv llvm debuginfod postgresql python3-psycopg
  chromium python3-uvicorn python3-starlette python3-uvloop python3-httptools python3-httpx python3-mypy flake8
  busybox curl openssl
)
install_missing "${packages[@]}"
