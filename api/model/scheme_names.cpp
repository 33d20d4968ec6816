#include "api/model/scheme_names.h"

namespace Zoapi {

namespace SchemeNames {
const char* const kMbr = "Mbr";
const char* const kApm = "Apm";
const char* const kGpt = "Gpt";
const char* const kLdm = "Ldm";
const char* const kMd = "Md";
const char* const kLvm = "Lvm";
const char* const kUnsupported = "Unsupported";
const char* const kRaw = "Raw";
}  // namespace SchemeNames

const char* GetPartitionSchemeName(const uint32_t& type) {
  switch (type) {
    case 2:
      return SchemeNames::kMbr;
    case 4:
      return SchemeNames::kApm;
    case 8:
      return SchemeNames::kGpt;
    case 16:
      return SchemeNames::kLdm;
    case 32:
      return SchemeNames::kMd;
    case 64:
      return SchemeNames::kLvm;
    case 0x8000:
      return SchemeNames::kUnsupported;
    default:
      return SchemeNames::kRaw;
  }
}

}  // namespace Zoapi
