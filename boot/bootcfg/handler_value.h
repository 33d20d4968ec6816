#pragma once
// One pointer-sized value each thread may override for itself: the slot
// through which a caller could hand file-access code on its thread a
// callback. Nothing here stores one, so every thread reads the default.
#include <cstdint>

namespace Wim {

class ThreadLocalValue {
 public:
  struct KeyFunctions {
    uint32_t (*create)(void (*)(void*));
    void* (*get)(uint32_t);
    bool (*remove)(uint32_t);
  };
  explicit ThreadLocalValue(const KeyFunctions& functions);
  ~ThreadLocalValue();
  ThreadLocalValue(const ThreadLocalValue&) = delete;
  ThreadLocalValue& operator=(const ThreadLocalValue&) = delete;

  uintptr_t Get() const;
  uint32_t Key() const { return key_; }

 private:
  KeyFunctions functions_;
  uintptr_t default_ = 0;
  uint32_t key_;
};

// The process's one instance.
ThreadLocalValue& HandlerValue();

}  // namespace Wim
