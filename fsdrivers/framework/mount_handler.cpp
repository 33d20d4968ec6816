#include "fsdrivers/framework/mount_handler.h"

#include "common/mutex.h"

Common::Mutex& FrameworkGlobalMutex() noexcept {
  static Common::Mutex mutex;
  return mutex;
}
