// Functions that raise each fatal signal from their own code, with plain C
// names so that a test finds them in the symbol table of its program.
#ifndef QELCPPTERMINATEHANDLER_TESTS_FAULTS_HPP
#define QELCPPTERMINATEHANDLER_TESTS_FAULTS_HPP

extern "C" {
void qel_write_through_null();
int qel_read_misaligned();
void qel_run_illegal_instruction();
int qel_divide_by_zero();
void qel_builtin_trap();
void qel_breakpoint();
void qel_assert_false();
void qel_wait_for_signals();
int qel_recurse_forever(int depth);
void qel_throw_disk_full();
void qel_free_twice();
// In the shared library fault_library.
void qel_library_assert_false();
}

#endif
