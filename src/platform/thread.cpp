/*
 * Runs a body on a pthread with a chosen stack size and joins it before returning, so the
 * ThreadCall on the caller's stack, and the body it points to, outlive the thread.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <string>

#include "platform/env.h"

namespace tvx {
namespace {

struct ThreadCall {
  std::string name;
  const std::function<void()>* body;
  bool panicked = false;
};

void* thread_entry(void* arg) {
  auto* call = static_cast<ThreadCall*>(arg);
  set_current_thread_name(call->name);
  try {
    (*call->body)();
  } catch (...) {
    // run_scoped_thread reads this flag only after pthread_join, which orders this write before
    // that read.
    call->panicked = true;
  }
  return nullptr;
}

}  // namespace

ThreadOutcome run_scoped_thread(std::string_view name, std::size_t stack_size, const std::function<void()>& body) {
  ThreadCall call{std::string(name), &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_entry, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {ThreadOutcome::Kind::NotStarted, rc};
  pthread_join(thread, nullptr);
  return {call.panicked ? ThreadOutcome::Kind::Panicked : ThreadOutcome::Kind::Finished, 0};
}

}  // namespace tvx
