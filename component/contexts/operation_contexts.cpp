#include "component/contexts/operation_contexts.h"

namespace DiskManagementEx {

void RequireOperationCode(OperationCode actual, OperationCode expected, uint64_t lineTag) {
  if (actual != expected) ThrowContextCastError(lineTag);
}

}  // namespace DiskManagementEx
