/*
 * Each clock_gettime call loads the shared behaviour, then fails at once or asks the kernel and
 * perhaps shifts the seconds.
 */
#include "clock_shim.hpp"

#include <cerrno>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr time_t forty_minutes_seconds = 40 * 60;
std::atomic<bool> read_once{false};

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  clock_shim::behaviour const behaviour = clock_shim::clock_behaviour.load();
  if (behaviour == clock_shim::behaviour::fails) {
    errno = EPERM;
    return -1;
  }
  int const result = static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
  // The exchange comes last, so only a successful reading under this behaviour uses up the
  // unshifted one; after it, 100 s reads as 2500 s.
  if (result == 0 && behaviour == clock_shim::behaviour::jumps_forty_minutes && read_once.exchange(true)) {
    now->tv_sec += forty_minutes_seconds;
  }
  return result;
}
