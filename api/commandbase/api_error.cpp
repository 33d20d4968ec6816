#include "api/commandbase/api_error.h"

#include "common/message_table.h"

namespace Zoapi {

void ThrowError(uint64_t lineTag, uint32_t code, uint32_t message) {
  throw Error(lineTag, code, Common::Msg(message));
}

}  // namespace Zoapi
