#include "hostlibs/pellicor/detail/failure.h"

namespace Pellicor {

namespace {

const char* TextOf(uint32_t code) {
  switch (code) {
    case kReadError: return "Error occurred while reading the file.";
    case kSeekError: return "Error occurred while searching in the file.";
    case kCorrupted: return "The file is corrupted.";
    case kNotSupported: return "The operation is not supported.";
    default: return "";
  }
}

}  // namespace

Failure MakeFailure(uint64_t lineTag, uint32_t code, int systemError) {
  Failure f;
  f.code = code;
  f.lineTag = lineTag;
  f.text = TextOf(code);
  f.systemError = systemError;
  return f;
}

}  // namespace Pellicor
