# Shared by the scripts: installing what is missing, and section headings.

# Installs the given Debian packages that are not installed yet (as root);
# elsewhere it only names them.
install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    return 1
  fi
  apt-get update -qq
  # Without the option, installing linux-source also upgrades the host's
  # other packages built from the kernel's source (linux-libc-dev, ...).
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o APT::Get::Upgrade-By-Source-Package=false "${missing[@]}" >/dev/null
}

# Runs a command that may end by a signal, as the examples do on purpose,
# without the shell's notice of it ("line N: PID Aborted ..."), which reads
# as if the script had failed: the command keeps the real standard error,
# while the shell's own (on which it reports the signal) goes nowhere. The
# command must not be a shell function, whose waits would see the real one.
without_job_notice() {
  { "$@" 2>&3 3>&-; } 3>&2 2>/dev/null
}

section() {
  printf '\n=== %s ===\n' "$*"
}

# Runs a command in a private mount namespace where /dev/console and
# /proc/qel/crash.log are the files console and crash.log in the directory
# given second (created there), with the program of the build given first
# (tests/support/run_with_private_outputs.cpp): run_with_private_outputs BUILD WORK
# COMMAND... The build's programs run under QEL_EMULATOR where it names one.
# Exits 125 where no such namespace can be made.
run_with_private_outputs() {
  local build=$1 work=$2
  shift 2
  without_job_notice ${QEL_EMULATOR:-} "$build/tests/support/run_with_private_outputs" "$work" "$@"
}
