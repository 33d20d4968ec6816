#pragma once
// What the conversions share: their codes and texts, the keys of the scheme
// drivers' bags and the test of whether a portion lies on a dynamic disk.
#include <cstdint>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/schemes/ldm/ldm_driver_side.h"
#include "engine/schemes/ps_location.h"

namespace Fdisk {

class LdmDisk;

namespace LdmConvert {

namespace Codes {
constexpr uint32_t kNoDatabaseSpace = 0x10901B;
constexpr uint32_t kNoReservedSpace = 0x10901C;
constexpr uint32_t kDiskHasVolumes = 0x10901D;
constexpr uint32_t kNoMbrDriver = 0x10901E;
constexpr uint32_t kSeveralMbrDrivers = 0x10901F;
constexpr uint32_t kNotEmptyDevice = 0x108002;
constexpr uint32_t kInvalidDiskType = 0x109008;
constexpr uint32_t kNoSuchDisk = 0x109007;
constexpr uint32_t kMbrSlotsInUse = 0x10840A;
constexpr uint32_t kMbrNoSpace = 0x10840F;
}  // namespace Codes

// A record of one of the codes above (or of the database's own) with its text.
Common::Error MakeError(uint64_t lineTag, uint32_t code);
[[noreturn]] void Throw(uint64_t lineTag, uint32_t code);

// Keys the scheme drivers read from the conversions' bags beside their own.
extern const NamedVars::VarKey<bool> kMbrProtocolVersion1;
extern const NamedVars::VarKey<bool> kGptProtocolVersion1;

// A bag that starts as the request's additional operation parameters.
NamedVars::VarContainer StartBag(const NamedVars::VarContainer& request);
// Sets a key of a bag; a read-only key is thrown as its 0x100801.
template <class T>
void Put(NamedVars::VarContainer& bag, const NamedVars::VarKey<T>& key, const T& value) {
  Common::Error error = bag.Set(key, value);
  if (error.Failed()) throw NamedVars::Error(error);
}

// The table location lies on the disk: its parent is a raw portion of
// `raw` whose disk id is the disk object's id.
bool LiesOnDisk(const PS::PlainLocation& location, const LdmDisk& disk, const LdmLayer& raw);
// `error` or a record of its chain of reasons carries `code`.
bool ChainHasCode(const Common::Error& error, uint32_t code);

}  // namespace LdmConvert
}  // namespace Fdisk
