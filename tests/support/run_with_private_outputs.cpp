// run_with_private_outputs WORK_DIR COMMAND [ARGUMENT...]
//
// Runs the command (searched in PATH) in the tests' private outputs, where
// /dev/console is WORK_DIR/console and /proc/qel/crash.log is
// WORK_DIR/crash.log (each created where it is missing). For the scripts and
// the host tools' tests, which crash programs of the build on purpose.
//
// The process becomes the command, so that it ends as the command does (a
// shell reports a signal as 128 + its number). Exits 125, saying nothing,
// where no such namespace can be made; 127 where the command is not found
// and 126 where it cannot be run, as a shell does; 2 where WORK_DIR is not a
// directory that it can write in.
#include "private_outputs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int no_private_outputs_exit = 125;

bool touch(std::string const& path) {
  int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORK_DIR COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  // Absolute, for the links in /proc to the real entries.
  char* const absolute = ::realpath(argv[1], nullptr);
  std::string const work = absolute != nullptr ? absolute : "";
  std::free(absolute);
  if (work.empty() || !touch(work + "/console") || !touch(work + "/crash.log")) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 2;
  }
  try {
    private_outputs::enter({work, work + "/console", true});
  } catch (private_outputs::setup_error const&) {
    return no_private_outputs_exit;
  }
  ::execvp(argv[2], argv + 2);
  int const error = errno;
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[2], std::strerror(error));
  return error == ENOENT ? 127 : 126;
}
