/*
 * Keeps one unowned context pointer per thread, so a lookup sees only what its own thread
 * installed last.
 */
#include "hostlibs/dravenel/dravenel.h"

#define DRAVENEL_EXPORT __attribute__((visibility("default")))

namespace {
thread_local void* tCurrentContext = nullptr;
}

extern "C" DRAVENEL_EXPORT bool CurrentOperationalContext(void** result, int flag) {
  if (result == nullptr) return false;
  *result = nullptr;
  // By now the caller's pointer is null, so a refusal leaves no stale context.
  if (flag != 1 || tCurrentContext == nullptr) return false;
  *result = tCurrentContext;
  return true;
}

extern "C" DRAVENEL_EXPORT void DravenelSetCurrentContext(void* context) {
  tCurrentContext = context;
}
