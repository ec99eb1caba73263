#include <pthread.h>

#include "kelp/error/error.h"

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

bool CPUTHREAD_is_main_thread(void) {
  return main_thread_known && pthread_equal(main_thread, pthread_self()) != 0;
}

}  // extern "C"
