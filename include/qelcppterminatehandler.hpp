// Crash report on terminate for C++ programs.
//
// A program installs terminate_handler as the runtime's terminate handler.
// When the runtime terminates the program, the handler writes a short report
// to "/dev/console" (standard error when the console cannot be opened) and
// appends the same text to "/proc/qel/crash.log" when that file exists:
//
//   terminate called after throwing an instance of 'std::runtime_error'
//     what(): disk full
//     error_classifier: storage/flush
//
// then calls the program's report callback, closes both outputs and aborts.
// Loading the library runs nothing: it opens nothing until the handler runs.
#ifndef QELCPPTERMINATEHANDLER_HPP
#define QELCPPTERMINATEHANDLER_HPP

#include <string>

#define QELCPPTERMINATEHANDLER_EXPORT __attribute__((visibility("default")))

namespace qelcppterminatehandler {

// Writes the crash report, runs the report callback, closes the outputs and
// calls abort(); never returns. Install it with std::set_terminate(); the
// runtime then calls it on the thread that terminates. A direct call behaves
// the same way. Only the first entry in a process writes the report: a
// later entry on the same thread (for example from a callback that ends in
// terminate) writes "terminate called recursively" and aborts at once; an
// entry from another thread first gives the reporting thread a few seconds
// to finish, and then does the same.
[[noreturn]] QELCPPTERMINATEHANDLER_EXPORT void terminate_handler();

// Registers the one report callback, replacing any earlier one; a null
// pointer removes it. May be called at any time, from any thread.
//
// The handler calls the callback after its own report lines, on the
// terminating thread, with a print function that writes a NUL-terminated
// text unchanged (no newline is added) to both outputs with one write each.
// The callback may call print any number of times. It runs in a dying
// process, possibly with memory exhausted and other threads stopped anywhere:
// it should only print texts it already holds, and must not wait for locks
// or other threads. If it ends in terminate the process aborts at once; if
// an exception leaves it, the runtime aborts without closing the outputs.
QELCPPTERMINATEHANDLER_EXPORT void register_callback(void (*callback)(void (*print)(char const* text))) noexcept;

// Labels the work of the calling thread: while a guard lives, a crash report
// written on this thread ends with "  error_classifier: <text>".
//
// The constructor copies the text into the thread's classifier; the
// destructor empties the classifier of the thread that runs it. Guards do not
// stack: an inner guard overwrites the outer text and leaves the classifier
// empty when it ends. A null pointer counts as an empty text, and an empty
// text means no label. If copying the text fails for lack of memory, the
// program terminates through the installed handler; a label of up to 15
// bytes needs no memory at all.
//
// A thread's label is destroyed when the thread exits, after its
// thread_local objects; the main thread's lives until the process ends.
// A terminate from a destructor that runs while a thread or the process
// ends therefore reports either no label or that of a guard that never
// ended (exit() does not end the guards of the calling thread).
class error_classifier_guard {
public:
  QELCPPTERMINATEHANDLER_EXPORT explicit error_classifier_guard(std::string const& classifier) noexcept;
  QELCPPTERMINATEHANDLER_EXPORT explicit error_classifier_guard(char const* classifier) noexcept;
  QELCPPTERMINATEHANDLER_EXPORT ~error_classifier_guard();

  error_classifier_guard(error_classifier_guard const&) = delete;
  error_classifier_guard& operator=(error_classifier_guard const&) = delete;
};

} // namespace qelcppterminatehandler

#endif
