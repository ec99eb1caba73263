/*
 * Remembers which thread initialized the module, so that other code can ask whether it runs there.
 * Only the first CPUTHREAD_init_module call counts; until then both queries answer false.
 */
#include <pthread.h>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

pthread_t main_thread;
bool main_thread_known = false;

}  // namespace

extern "C" {

void CPUTHREAD_init_module(void) {
  if (main_thread_known) return;
  main_thread = pthread_self();
  main_thread_known = true;
}

bool CPUTHREAD__ask_main_thread(pthread_t* thread) {
  // An unknown main thread leaves the caller's variable untouched.
  if (main_thread_known && thread != nullptr) *thread = main_thread;
  return main_thread_known;
}

bool CPUTHREAD_is_main_thread(void) {
  return main_thread_known && pthread_equal(main_thread, pthread_self()) != 0;
}

}  // extern "C"
