// The two outputs of the crash report: the system console (standard error
// while the console is not open) and the kernel's crash log (dropped while it
// is not open). Opened and closed only by the terminate handler.
#ifndef QELCPPTERMINATEHANDLER_REPORT_CHANNELS_HPP
#define QELCPPTERMINATEHANDLER_REPORT_CHANNELS_HPP

namespace qelcppterminatehandler::detail {

// Opens each channel that is not open yet: the crash log first, then the
// console; where the console does not open, prepares standard error.
void open_channels() noexcept;

// Writes text, unchanged, to the console (or standard error) and then to the
// crash log: one write() each, unless an output is busy (a short or
// interrupted write, a full output), when the rest follows within a wait
// that is bounded over the whole crash. No write blocks for long: both
// files are opened non-blocking and standard error is written without
// waiting. A null text counts as empty.
void report_print(char const* text) noexcept;

// As report_print, but on an output whose last line another thread's
// report left unfinished, a line's end goes first.
void report_print_on_a_line_of_its_own(char const* text) noexcept;

// Gives both outputs their whole allowances again: for a forked child's
// own report, whatever its parent spent.
void renew_allowances() noexcept;

// Closes the crash log, then the console (and standard error as the
// console's stand-in, where the library opened it again).
void close_channels() noexcept;

} // namespace qelcppterminatehandler::detail

#endif
