#pragma once
// The small records of single routines: which computer a view is wanted for,
// the restore options, and the sector editor's fill and search records.
// Only the search result is ever written; the others come from the host.
#include <cstdint>
#include <string>
#include <vector>

#include "common/serialization/credentials.h"
#include "component/packets/packet_vocabulary.h"

namespace DiskManagementEx {

struct ComputerIdentifier {
  Guid ID;
  std::u16string ArchiveUri;
  Guid SliceID;
  ::LoginCredentials LoginCredentials;
};

struct RestoreOptions {
  Optional<bool> UseQuillmend;
};

struct FillPattern {
  std::vector<uint8_t> Blob;
};

struct SearchRequest {
  std::vector<uint8_t> Pattern;
  Optional<uint32_t> CodePage;
  Optional<bool> IgnoreCase;
  Optional<uint32_t> SearchAtSectorOffset;
};

struct SearchResult {
  Optional<uint64_t> Position;
};

}  // namespace DiskManagementEx

CORVANE_PACKET_RECORD(DiskManagementEx::SearchResult, 0)
CORVANE_PACKET_LOADER(DiskManagementEx::ComputerIdentifier, 0)
CORVANE_PACKET_LOADER(DiskManagementEx::RestoreOptions, 0)
CORVANE_PACKET_LOADER(DiskManagementEx::FillPattern, 0)
CORVANE_PACKET_LOADER(DiskManagementEx::SearchRequest, 0)
