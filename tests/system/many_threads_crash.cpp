// 64 threads, each inside a guard, throw at the same moment: on the real
// kernel the crash log must hold exactly one whole report.
#include "many_threads_throw.hpp"

int main() { many_threads::throw_at_once(); }
