#pragma once
// The host's handle on one state of a computer's layout, and the checkpoints
// of pending operations that start from one.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/serialization/credentials.h"
#include "component/packets/contexts.h"
#include "component/packets/disk_layout.h"

namespace DiskManagementEx {

struct View {
  // Replayed to rebuild the view when the component's cache lacks it.
  std::string Script;
  std::u16string SourceArchiveUri;
  // Picks the archive computer that becomes Source; in the packet only when
  // it names one.
  Guid SourceComputerID;
  boost::shared_ptr<Computer> Target;
  boost::shared_ptr<Computer> Source;
  Guid ID;
  // Opaque to the packets; never traced.
  std::vector<uint8_t> CryptoInformation;
  ::LoginCredentials LoginCredentials;
  bool VerifyBefore = false;
  bool VerifyAfter = false;
};

struct Checkpoint {
  View Precondition;
  std::u16string Description;
  std::list<boost::shared_ptr<Context>> Contexts;
  RebootMode RebootRequired = NOT_NEEDED;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::View, 5)
CORVANE_PACKET_RECORD(DiskManagementEx::Checkpoint, 5)
