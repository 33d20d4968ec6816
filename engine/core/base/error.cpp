#include "engine/core/base/error.h"

#include "common/message_table.h"

namespace Fdisk {

void Error::Throw(const Common::Error& error) { throw Error(error); }

void Error::Throw(uint64_t lineTag, uint32_t code, const char16_t* text) {
  throw Error(lineTag, code, text);
}

void BadWeakPtr::Throw(const Common::Error& error) { throw BadWeakPtr(error); }

void BadWeakPtr::ThrowExpired(uint64_t lineTag) {
  throw BadWeakPtr(lineTag, Codes::kWeakPtrExpired, Common::Msg(Messages::kWeakPtrExpired));
}

}  // namespace Fdisk
