// Each thread's error classifier: the label that error_classifier_guard sets
// and the terminate handler prints.
#ifndef QELCPPTERMINATEHANDLER_ERROR_CLASSIFIER_HPP
#define QELCPPTERMINATEHANDLER_ERROR_CLASSIFIER_HPP

namespace qelcppterminatehandler::detail {

// The calling thread's classifier text, or null when it is empty. Never
// creates the classifier, so it allocates nothing and is safe after the
// thread's classifier was destroyed.
char const* current_error_classifier() noexcept;

} // namespace qelcppterminatehandler::detail

#endif
