// The two outputs of the crash report: the system console (standard error
// while the console is not open) and the kernel's crash log (dropped while it
// is not open). Opened and closed only by the terminate handler.
#ifndef QELCPPTERMINATEHANDLER_REPORT_CHANNELS_HPP
#define QELCPPTERMINATEHANDLER_REPORT_CHANNELS_HPP

namespace qelcppterminatehandler::detail {

// Opens each channel that is not open yet: the crash log first, then the console.
void open_channels() noexcept;

// Writes text, unchanged, to the console (or standard error) and then to the
// crash log: one write() each, unless an output is busy (a short or
// interrupted write, a full non-blocking output), when the rest follows
// within a bounded wait. A null text counts as empty.
void report_print(char const* text) noexcept;

// Closes the crash log, then the console.
void close_channels() noexcept;

} // namespace qelcppterminatehandler::detail

#endif
