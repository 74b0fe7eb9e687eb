#!/usr/bin/env bash
# Builds the kernel of the full-system run and its crash-log module under
# BUILD_DIR/system, each again only when what it is made from changed:
#
#   tests/system/build_kernel.sh [BUILD_DIR]   (default build/mips)
#
# It needs nothing of the build itself, so that scripts/test.sh can run it
# while the build is made; run.sh calls it too. Runs that overlap take
# turns, and the later finds the kernel made.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "${1:-$root/build/mips}/system"
build=$(cd "${1:-$root/build/mips}" && pwd)
here=$root/tests/system
work=$build/system
source_tarball=/usr/src/linux-source-6.1.tar.xz
kernel_make=(make -s ARCH=mips CROSS_COMPILE=mips-linux-gnu-)

started=$SECONDS
phase() {
  printf '[kernel %3ds] %s\n' $((SECONDS - started)) "$*"
}

for program in mips-linux-gnu-gcc make bison flex bc; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/setup.sh installs it as root)" >&2; exit 1; }
done
[ -f "$source_tarball" ] || { echo "missing: $source_tarball (package linux-source-6.1)" >&2; exit 1; }
exec 9>"$work/kernel.lock"
flock 9

fingerprint() {
  cat "$@" | sha256sum | cut -d' ' -f1
}
kernel_stamp=$(printf '%s %s\n' "$(stat -c '%s %Y' "$source_tarball")" "$(fingerprint "$here/kernel.config")")
if [ ! -f "$work/kernel/vmlinux" ] || [ "$(cat "$work/kernel.stamp" 2>/dev/null)" != "$kernel_stamp" ]; then
  phase "building the kernel (tinyconfig + tests/system/kernel.config)"
  rm -rf "$work/linux" "$work/kernel" "$work/kernel.stamp" "$work/module.stamp"
  mkdir -p "$work/linux" "$work/kernel"
  tar -xf "$source_tarball" -C "$work/linux" --strip-components=1
  "${kernel_make[@]}" -C "$work/linux" O="$work/kernel" tinyconfig >/dev/null
  # merge_config.sh writes temporary files into the current directory.
  (cd "$work/kernel" && "$work/linux/scripts/kconfig/merge_config.sh" -m -O "$work/kernel" \
    "$work/kernel/.config" "$here/kernel.config" >/dev/null)
  "${kernel_make[@]}" -C "$work/linux" O="$work/kernel" olddefconfig >/dev/null
  missing=$(grep -o '^CONFIG_[A-Z0-9_]*=y' "$here/kernel.config" | while read -r option; do
    grep -qx "$option" "$work/kernel/.config" || echo "$option"
  done)
  [ -z "$missing" ] || { echo "the kernel configuration lacks: $missing" >&2; exit 1; }
  "${kernel_make[@]}" -C "$work/linux" O="$work/kernel" -j "$(nproc)" all
  echo "$kernel_stamp" >"$work/kernel.stamp"
fi
module_stamp=$(fingerprint "$work/kernel.stamp" "$here"/crash_log_module/*)
if [ ! -f "$work/module/qel_crash_log.ko" ] || [ "$(cat "$work/module.stamp" 2>/dev/null)" != "$module_stamp" ]; then
  phase "building the crash-log module"
  # Kbuild writes beside the sources: build a copy.
  rm -rf "$work/module"
  cp -r "$here/crash_log_module" "$work/module"
  "${kernel_make[@]}" -C "$work/linux" O="$work/kernel" M="$work/module" modules
  echo "$module_stamp" >"$work/module.stamp"
fi
