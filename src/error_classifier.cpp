#include "error_classifier.hpp"

#include <qelcppterminatehandler.hpp>

#include <new>
#include <string>

#include <pthread.h>

namespace qelcppterminatehandler::detail {
namespace {

// A thread's classifier goes through three states. Before the thread's first
// guard it does not exist, and reading it must not create it: the reader is
// the terminate handler, often running because memory is exhausted. It is
// created by the first guard without allocating, so that a short label
// works even then: it lives in trivially initialized thread-local storage,
// and its destruction at thread exit is registered with a thread-specific
// key, which needs no memory (a thread_local object with a destructor would
// make the C library allocate to register it, and die if it cannot). Once
// destroyed, it is not touched again: guards and terminate calls that come
// later in the thread's exit find it gone.
//
// Key destructors run after the thread's thread_local destructors, and not
// at all for the thread that calls exit(): a terminate during the process's
// tear-down may still see the label of a guard that never ended.
alignas(std::string) thread_local unsigned char classifier_storage[sizeof(std::string)];
thread_local std::string* thread_error_classifier = nullptr;
thread_local bool thread_error_classifier_destroyed = false;

pthread_once_t classifier_key_once = PTHREAD_ONCE_INIT;
pthread_key_t classifier_key;
bool classifier_key_made = false;

void destroy_classifier(void* classifier) noexcept {
  static_cast<std::string*>(classifier)->~basic_string();
  thread_error_classifier = nullptr;
  thread_error_classifier_destroyed = true;
}

void make_classifier_key() noexcept {
  classifier_key_made = pthread_key_create(&classifier_key, destroy_classifier) == 0;
}

// Where the key cannot be had (all keys taken, or a key beyond the first
// block while memory is exhausted), the classifier still labels the thread;
// only the storage of a long label is then not freed when the thread exits.
[[gnu::noinline]] std::string* create_classifier() noexcept {
  auto* classifier = new (classifier_storage) std::string();
  pthread_once(&classifier_key_once, make_classifier_key);
  if (classifier_key_made) {
    pthread_setspecific(classifier_key, classifier);
  }
  return classifier;
}

// The thread's classifier, created on first use; null once destroyed.
std::string* writable_error_classifier() noexcept {
  if (thread_error_classifier == nullptr && !thread_error_classifier_destroyed) {
    thread_error_classifier = create_classifier();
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
