// Disk signatures: of the disks that share one, the highest ranked keeps it
// and the others get a fresh one from the driver that claims them; the final
// texts are recorded in the disks' properties.
#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/property_keys.h"
#include "engine/core/stage.h"
#include "engine/model/computer.h"
#include "engine/model/disk.h"

namespace Fdisk {
namespace {

[[noreturn]] void ThrowInternal(uint64_t tag) { Error::Throw(tag, Codes::kInternalError, Common::Msg(Messages::kInternalError)); }

WiseObject<DiskImpl> LockDisk(const WeakObject<DiskImpl>& weak) {
  const WiseObject<DiskImpl> disk = weak.Lock();
  if (!disk) Error::Throw(COMMON_LINE_TAG, Codes::kDiskNotFound, Common::Msg(Messages::kDiskNotFound));
  return disk;
}

std::list<uint32_t> AllDiskNumbers(const ComputerImpl::DiskIdMap& disks) {
  std::list<uint32_t> numbers;
  for (const auto& entry : disks) numbers.push_back(entry.first.GetNumber());
  return numbers;
}

// Claims of one collection: the first driver in the director's order that
// answers for a disk claims it.
struct Claims {
  std::map<uint32_t, std::string> text;
  std::map<uint32_t, uint32_t> claimer;
  std::map<std::string, uint32_t> count;
};

// A disk's signature is that of the scheme it ends in. The director builds
// its layers bottom up, and a lower driver still answers for disks an upper
// one took over: the raw driver for every disk, the MBR driver for a GPT
// disk through its protective MBR. Asked first, it would claim them, hide
// the upper scheme's signature and renew a protective MBR's serial. So the
// top-most driver that answers claims the disk, the raw driver last.
std::list<uint32_t> ClaimOrder(const PS::Director& director) {
  std::list<uint32_t> order = director.GetDriverIds();
  order.reverse();
  return order;
}

Claims Collect(const PS::Director& director, const ComputerImpl::DiskIdMap& disks, bool counting) {
  Claims claims;
  std::list<uint32_t> open = AllDiskNumbers(disks);
  // Where each open disk stands in the list: a claim takes it out in one
  // look-up, not a walk of the list per answer.
  std::map<uint32_t, std::list<uint32_t>::iterator> place;
  for (auto it = open.begin(); it != open.end(); ++it) place.emplace(*it, it);
  for (const uint32_t driverId : ClaimOrder(director)) {
    if (open.empty()) break;
    const PS::Driver::DiskIdentifierMap answered = director.GetDriver(driverId)->GetDiskIdentifiers(open);
    for (const auto& entry : answered) {
      // A driver may answer more than it was asked; only open disks count.
      const auto found = place.find(entry.first);
      if (found == place.end()) continue;
      open.erase(found->second);
      place.erase(found);
      claims.text.emplace(entry.first, entry.second);
      claims.claimer.emplace(entry.first, driverId);
      if (counting && !entry.second.empty()) ++claims.count[entry.second];
    }
  }
  return claims;
}

}  // namespace

void ComputerImpl::ReconcileDiskSignatures() {
  const DiskIdMap disks = GetDisks();
  PS::Director& director = GetDirector();
  if (!director.IsProcessed()) director.Process(false);

  Claims claims = Collect(director, disks, true);

  std::map<uint32_t, std::set<uint32_t>> repairs;
  for (auto it = claims.text.begin(); it != claims.text.end();) {
    const uint32_t diskNumber = it->first;
    const std::string text = it->second;
    const auto claimer = claims.claimer.find(diskNumber);
    if (claimer == claims.claimer.end()) ThrowInternal(COMMON_LINE_TAG);
    const PS::Driver* driver = director.GetDriver(claimer->second);
    if (text.empty() ? driver->GetType() == PS::Type::kRaw : claims.count[text] <= 1) {
      ++it;
      continue;
    }
    const auto disk = disks.find(InternalID(diskNumber));
    if (disk == disks.end()) ThrowInternal(COMMON_LINE_TAG);
    const WiseObject<DiskImpl> strong = LockDisk(disk->second);
    if (text.empty()) {
      repairs[claimer->second].insert(diskNumber);
      ++it;
      continue;
    }
    const NamedVars::VarContainer& properties = strong->GetProperties();
    if (properties.GetOr(DiskKeys::kDoNotFixSignature, false)) {
      --claims.count[text];
      it = claims.text.erase(it);
      continue;
    }
    if (properties.GetOr(DiskKeys::kSignature, std::string()) == text || strong->QueryPlatformFlag()) {
      ++it;
      continue;
    }
    --claims.count[text];
    repairs[claimer->second].insert(diskNumber);
    ++it;
  }
  for (const auto& entry : claims.count) {
    if (entry.second > 1) ThrowInternal(COMMON_LINE_TAG);
  }

  // A driver writes a renewed signature to the disk at once: a virtual
  // stage plans and leaves the disks as they are.
  const bool planning = GetStage() != nullptr && GetStage()->IsVirtual();
  if (!repairs.empty() && !planning) {
    // A driver that cannot renew leaves its disks as they are; the second
    // collection records what they carry.
    for (const auto& entry : repairs) (void)director.GetDriver(entry.first)->RenewDiskIdentifiers(entry.second);
    claims = Collect(director, disks, false);
  }

  for (const auto& entry : disks) {
    const WiseObject<DiskImpl> disk = LockDisk(entry.second);
    const auto claim = claims.text.find(entry.first.GetNumber());
    if (claim != claims.text.end() && !claim->second.empty()) {
      (void)disk->GetProperties().Set(DiskKeys::kSignature, claim->second);
    } else {
      disk->GetProperties().Erase(DiskKeys::kSignature.name);
    }
  }
  StoreSignatureProperties();
}

void ComputerImpl::StoreSignatureProperties() {
  const DiskIdMap disks = GetDisks();
  const PS::Director& director = GetDirector();
  const std::list<uint32_t> all = AllDiskNumbers(disks);
  for (const uint32_t driverId : director.GetDriverIds()) {
    const PS::Driver* driver = director.GetDriver(driverId);
    const PS::Driver::DiskIdentifierMap answered = driver->GetDiskIdentifiers(all);
    for (const auto& entry : disks) {
      const auto text = answered.find(entry.first.GetNumber());
      if (text == answered.end()) continue;
      const WiseObject<DiskImpl> disk = LockDisk(entry.second);
      if (driver->GetType() == PS::Type::kMbr) {
        (void)disk->GetProperties().Set(DiskKeys::kNTSerial, ULong32(ParseDecimal(text->second)));
      } else if (driver->GetType() == PS::Type::kGpt) {
        Common::Guid guid;
        // Text that is no GUID records nothing.
        if (Common::Guid::FromString(guid, text->second.c_str())) {
          (void)disk->GetProperties().Set(DiskKeys::kGptSignature, guid);
        }
      }
    }
  }
}

Common::Error ComputerImpl::FixDiskSignature(uint32_t disk, const std::string& expected,
                                             const std::string& newSignature) {
  PS::Director& director = GetDirector();
  for (const uint32_t driverId : director.GetDriverIds()) {
    PS::Driver* driver = director.GetDriver(driverId);
    const PS::Driver::DiskIdentifierMap answered = driver->GetDiskIdentifiers({disk});
    const auto text = answered.find(disk);
    if (text != answered.end() && text->second == expected) {
      return driver->SetDiskIdentifier(InternalID(disk), newSignature);
    }
  }
  return Common::Error();
}

}  // namespace Fdisk
