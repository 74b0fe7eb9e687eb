// Times whole processes that throw and terminate, through this library's
// handler and through the runtime's default one, alternating, and prints
// the medians and their ratio: crash_timer CRASH_PROCESS RUNS.
// Run it where /dev/console is a file (scripts/bench.sh makes a private
// mount namespace for it).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double run_once(char const* program, char const* mode, int output) {
  timespec start{};
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t const pid = fork();
  if (pid == 0) {
    dup2(output, 2);
    execl(program, program, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFSIGNALED(status)) {
    std::fprintf(stderr, "%s %s did not end by a signal\n", program, mode);
    std::exit(1);
  }
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_timer CRASH_PROCESS RUNS\n");
    return 2;
  }
  int const runs = std::atoi(argv[2]);
  char output_path[] = "/tmp/qel-crash-timer-XXXXXX";
  int const output = mkstemp(output_path);
  unlink(output_path);
  std::vector<double> library;
  std::vector<double> runtime;
  for (int i = 0; i < runs; ++i) {
    library.push_back(run_once(argv[1], "library", output));
    runtime.push_back(run_once(argv[1], "runtime", output));
  }
  double const ours = median(library);
  double const theirs = median(runtime);
  std::printf(
      "crash path, whole process, median of %d runs: library handler %.0f us, runtime's default handler %.0f us, "
      "ratio %.2f\n",
      runs, ours, theirs, ours / theirs);
}
