#!/usr/bin/env bash
# The full-system run: boots the target's own kernel (MIPS32 big-endian, on
# QEMU's emulated Malta board) with an initramfs holding the cross-built
# library, its examples and test programs, and the fixture module that
# provides /proc/qel/crash.log, and decides pass or fail from what the
# guests report on their serial consoles.
#
#   tests/system/run.sh [BUILD_DIR]   (default build/mips, built already)
#
# The kernel and the module are built once per build directory, under
# BUILD_DIR/system, and again only when their configuration or sources
# change (build_kernel.sh). Several guests boot side by side: guest 0 runs
# the cases on the real console, each other guest one command of the
# target's test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/mips}" && pwd)
here=$root/tests/system
work=$build/system
target_libraries=/usr/mips-linux-gnu/lib
guest_timeout_seconds=${QEL_GUEST_TIMEOUT:-900}

started=$SECONDS
phase() {
  printf '[system %3ds] %s\n' $((SECONDS - started)) "$*"
}

for program in qemu-system-mips jq; do
  command -v "$program" >/dev/null || { echo "missing: $program (scripts/setup.sh installs it as root)" >&2; exit 1; }
done
[ -x "$build/tests/system/system_init" ] || { echo "not built: $build/tests/system/system_init" >&2; exit 1; }

# --- Kernel and module, each rebuilt only when what it is made from changed.
bash "$here/build_kernel.sh" "$build"

# --- The target's test suite, as ctest runs it under user emulation: each
# command that runs a target program, without the emulator's words. The
# others run host tools (compilers, cmake scripts, abidiff) and stay on the
# host.
phase "listing the suite"
ctest --test-dir "$build" --show-only=json-v1 >"$work/tests.json"
jq -r '.tests[] | select(.command[0] | test("qemu-mips$")) |
  [.name, ([.properties[]? | select(.name == "WORKING_DIRECTORY") | .value][0] // "/tmp")] + .command[3:] | @tsv' \
  "$work/tests.json" | awk -v OFS='\t' '{ print NR, $0 }' >"$work/suite.tsv"
jq -r '.tests[] | select(.command[0] | test("qemu-mips$") | not) | "  stays on the host (runs \(.command[0] | split("/") | last)): \(.name)"' \
  "$work/tests.json"
guests=$(($(wc -l <"$work/suite.tsv") + 1))

# --- The initramfs: /init, the module, the target's C and C++ runtime in
# /lib, and the build's programs and libraries at their own paths, so that
# the paths compiled into the tests hold in the guest. Their debug
# information stays on the host (the guest's 256 MiB would not unpack it),
# which symbolizes from the build's own files by the same build IDs.
phase "packing the initramfs"
list=$work/initramfs.list
stripped=$work/stripped
rm -rf "$stripped"
find "$build" -path "$work" -prune -o \( -type f -o -type l \) \
  \( -perm -u+x -o -name '*.so*' -o -name system_type_names.txt \) -print |
  while read -r path; do
    if [ -L "$path" ]; then
      echo "slink $path $(readlink "$path") 0777 0 0"
    elif [ "$(head -c 4 "$path")" = $'\x7fELF' ]; then
      mkdir -p "$stripped$(dirname "$path")"
      mips-linux-gnu-objcopy --strip-debug "$path" "$stripped$path"
      echo "file $path $stripped$path 0755 0 0"
    elif [ "$(basename "$path")" = system_type_names.txt ]; then
      # The demangler's table of type names, which its test reads.
      echo "file $path $path 0644 0 0"
    fi
  done | sort -u >"$work/build-files.list"
{
  # The guest's own directories, every directory of the build tree (run
  # paths may pass through one that holds no program) and every directory
  # above them, parents first. /tmp is the initramfs's own, writable by all:
  # a build tree below it stays visible.
  {
    printf '%s\n' /dev /proc /sys /tmp /lib /lib/modules /system
    find "$build" -path "$work" -prune -o -type d -print | while read -r path; do
      while [ "$path" != / ]; do
        echo "$path"
        path=$(dirname "$path")
      done
    done
  } | sort -u | awk '{ print "dir " $0 " " ($0 == "/tmp" ? "1777" : "0755") " 0 0" }'
  echo "nod /dev/console 0600 0 0 c 5 1"
  echo "file /init $build/tests/system/system_init 0755 0 0"
  echo "file /lib/modules/qel_crash_log.ko $work/module/qel_crash_log.ko 0644 0 0"
  echo "file /system/suite.tsv $work/suite.tsv 0644 0 0"
  for library in ld.so.1 libc.so.6 libm.so.6 libgcc_s.so.1 libstdc++.so.6 libpthread.so.0 libdl.so.2 librt.so.1; do
    echo "file /lib/$library $(readlink -f "$target_libraries/$library") 0755 0 0"
  done
  cat "$work/build-files.list"
} >"$list"
"$work/kernel/usr/gen_init_cpio" -t 0 "$list" >"$work/initramfs.cpio"
phase "initramfs: $(du -h "$work/initramfs.cpio" | cut -f1), $guests guests"

# --- Boot the guests side by side. QEMU exits 0 whatever the guest did: the
# verdict comes from the guest's own lines only.
phase "booting"
pids=()
for ((guest = 0; guest < guests; guest++)); do
  timeout "$guest_timeout_seconds" qemu-system-mips -M malta -m 256 -accel tcg \
    -kernel "$work/kernel/vmlinux" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 quiet loglevel=1 qel.group=$guest" \
    -nographic -monitor none -no-reboot -nic none -vga none </dev/null >"$work/serial-$guest.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done
phase "guests ended"

# --- The verdict.
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# What a console case's program wrote to the real console: the lines between
# its two markers.
console_block() {
  awk -v begin="qel-system: console-begin $2" -v end="qel-system: console-end $2 " '
    index($0, end) == 1 { exit } inside { print } $0 == begin { inside = 1 }' "$1"
}
for ((guest = 0; guest < guests; guest++)); do
  log=$work/serial-$guest.log
  tr -d '\r' <"$log" >"$log.text"
  grep '^qel-system: \(pass\|fail\|figure\)' "$log.text" | sed "s/^qel-system: /  guest $guest: /" || true
  plan=$(sed -n 's/^qel-system: plan //p' "$log.text" | head -n 1)
  passed=$(grep -c '^qel-system: pass ' "$log.text" || true)
  if ! grep -qx 'qel-system: done' "$log.text"; then
    fail "guest $guest never reported done (panic, hang or crash); its console ends with:"
    tail -n 20 "$log.text" | sed 's/^/    /'
  elif [ -z "$plan" ] || [ "$passed" -ne "$plan" ] || grep -q '^qel-system: fail' "$log.text"; then
    fail "guest $guest: $passed of ${plan:-?} cases passed"
    grep '^qel-system: | ' "$log.text" | tail -n 60 | sed 's/^qel-system: | /    /' || true
  fi
  # Each console case's block, byte for byte.
  while read -r name expected; do
    seen=$(console_block "$log.text" "$name" | od -An -v -tx1 | tr -d ' \n')
    if [ "$seen" = "$expected" ]; then
      echo "  guest $guest: console bytes as expected: $name"
    else
      # The first KiB is enough to see what went wrong, even of a 1 MiB report.
      fail "$name: the console got [$(printf '%b' "$(head -c 2048 <<<"$seen" | sed 's/../\\x&/g')")]"
    fi
  done < <(sed -n 's/^qel-system: console-end //p' "$log.text")
done

# Where it threw, and where a fatal signal struck, on the target's kernel:
# each example's backtrace from the serial console, symbolized on the host,
# names the function and its callers.
symbolized_frames() {
  local name=$1
  shift
  grep -qx "qel-system: console-begin $name" "$work/serial-0.log.text" || return 0
  local base=$work/${name#console/}
  console_block "$work/serial-0.log.text" "$name" >"$base.log"
  /usr/bin/python3 "$root/tools/qelcppterminatehandler-symbolize" --sysroot /usr/mips-linux-gnu --sysroot / \
    "$base.log" >"$base.symbolized"
  sed -n '/^  backtrace:/,/^  module:/p' "$base.symbolized" | sed '$d' | sed 's/^/    /'
  for expected in "$@"; do
    grep -qF "    $expected" "$base.symbolized" || fail "$name: no frame '$expected' when symbolized"
  done
}
symbolized_frames console/where_it_threw '#0 settings::parse_port(' '#1 settings::load(' '#2 main at '
symbolized_frames console/fatal_signal '#0 app::store(int) at ' '#1 app::work() at '
phase "$guests guests, $failures failures"
[ "$failures" -eq 0 ]
