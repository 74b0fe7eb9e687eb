#include "error_classifier.hpp"

#include <qelcppterminatehandler.hpp>

#include <string>

namespace qelcppterminatehandler::detail {
namespace {

// A thread's classifier goes through three states. Before the thread's first
// guard it does not exist: creating it registers its destructor, which can
// allocate, so reading it must not create it (the reader is the terminate
// handler, often running because memory is exhausted). After thread exit
// began destroying it, it must not be touched again: guards in static or
// thread_local objects, and terminate from their destructors, come late.
//
// These two are trivially initialized, so reading them creates nothing.
thread_local std::string* thread_error_classifier = nullptr;
thread_local bool thread_error_classifier_destroyed = false;

struct classifier_owner {
  std::string text;
  ~classifier_owner() {
    thread_error_classifier = nullptr;
    thread_error_classifier_destroyed = true;
  }
};

// The thread's classifier, created on first use; null once destroyed.
std::string* writable_error_classifier() noexcept {
  if (thread_error_classifier == nullptr && !thread_error_classifier_destroyed) {
    static thread_local classifier_owner owner;
    thread_error_classifier = &owner.text;
  }
  return thread_error_classifier;
}

} // namespace

char const* current_error_classifier() noexcept {
  std::string const* classifier = thread_error_classifier;
  return classifier == nullptr || classifier->empty() ? nullptr : classifier->c_str();
}

} // namespace qelcppterminatehandler::detail

namespace qelcppterminatehandler {

// Copying can throw std::bad_alloc; the constructors are noexcept, so that
// ends in the terminate handler, which reports it.
error_classifier_guard::error_classifier_guard(std::string const& classifier) noexcept {
  if (std::string* text = detail::writable_error_classifier()) {
    *text = classifier;
  }
}

error_classifier_guard::error_classifier_guard(char const* classifier) noexcept {
  if (std::string* text = detail::writable_error_classifier()) {
    *text = classifier == nullptr ? "" : classifier;
  }
}

// clear() keeps the storage, so a thread that labels its work over and over
// allocates only when a label is longer than any before it. A classifier that
// does not exist is empty already: creating it here could only fail.
error_classifier_guard::~error_classifier_guard() {
  if (std::string* text = detail::thread_error_classifier) {
    text->clear();
  }
}

} // namespace qelcppterminatehandler
