// Runs COUNT guard or baseline pairs of one label on the main thread, for
// instruction counts under callgrind: guard_instructions guard|baseline LABEL COUNT.
// The difference of two counts divided by the difference of COUNT is the
// cost of one pair, free of start-up and of the first pair's allocation.
#include "guard_pairs.hpp"

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  for (guard_pairs::pair_functions const* pair : guard_pairs::all) {
    if (std::strcmp(argv[2], pair->name) == 0) {
      void (*run)() = std::strcmp(argv[1], "guard") == 0 ? pair->guard : pair->baseline;
      for (long i = std::atol(argv[3]); i > 0; --i) {
        run();
      }
      return 0;
    }
  }
  return 2;
}
