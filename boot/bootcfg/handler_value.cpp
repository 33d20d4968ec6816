#include "boot/bootcfg/handler_value.h"

#include "common/serialization/serializer.h"

namespace Wim {

ThreadLocalValue::ThreadLocalValue(const KeyFunctions& functions)
    : functions_(functions), key_(functions.create(nullptr)) {}

ThreadLocalValue::~ThreadLocalValue() {
  if (key_ != Common::kInvalidThreadLocalKey) functions_.remove(key_);
}

uintptr_t ThreadLocalValue::Get() const {
  if (key_ == Common::kInvalidThreadLocalKey) return default_;
  // A thread's word is the complement of its value: 0 means it set none.
  const uintptr_t word = reinterpret_cast<uintptr_t>(functions_.get(key_));
  return word != 0 ? ~word : default_;
}

namespace {

// Made when the library is loaded; its key goes at process exit.
ThreadLocalValue g_handlerValue({&Common::ThreadLocalKeyCreate, &Common::ThreadLocalKeyGet,
                                 &Common::ThreadLocalKeyDelete});

}  // namespace

ThreadLocalValue& HandlerValue() { return g_handlerValue; }

}  // namespace Wim
