/*
 * Builds a volume from its plexes and sub-disks and owns what the I/O objects point to. A
 * DeviceMapper keeps the observers, the disk map and the Plextor; AddPlex must come first, since
 * BuildSubDisk needs the id it returns. The I/O objects hold raw pointers to these containers, so
 * later additions are seen without rewiring.
 */
#include "engine/schemes/dm/device_mapper.h"

#include <algorithm>

#include "common/line_tag.h"
#include "engine/schemes/dm/column_io.h"
#include "engine/schemes/dm/parity_plex_io.h"
#include "engine/schemes/dm/plextor_io.h"

namespace Fdisk {
namespace DM {

// A SimplePlex's records are already destroyed here, so column destructors must not read them.
Plex::~Plex() {
  columns_.clear();
  plexIO_.reset();
}

SimplePlex::SimplePlex(const NamedVars::VarContainer& parameters, const DiskMap* disks) : disks_(disks) {
  const PlexType type = parameters.GetRequired(Keys::kPlexTypeName, COMMON_LINE_TAG);
  const uint32_t id = GetId().GetNumber();
  switch (type) {
    case PlexType::kRaid0: plexIO_.reset(new Raid0PlexIO(parameters, &columns_, id)); break;
    case PlexType::kSimple: plexIO_.reset(new SimplePlexIO(parameters, &columns_, id)); break;
    case PlexType::kRaid4: plexIO_.reset(new Raid4PlexIO(parameters, &columns_, id)); break;
    case PlexType::kRaid5: plexIO_.reset(new Raid5PlexIO(parameters, &columns_, id)); break;
  }
}

void SimplePlex::AddSubDisk(uint32_t column, uint64_t start, uint64_t length, uint32_t diskId, Subject* subject,
                            bool usable) {
  // Inserting after the column's last record keeps the order Locate relies on: with columns 0, 0,
  // 1, a new 0 goes to index 2. Insertion shifts or reallocates records, so it must not overlap
  // running I/O.
  const auto at = std::upper_bound(records_.begin(), records_.end(), column,
                                   [](uint32_t c, const SubDiskRecord& r) { return c < r.column; });
  records_.insert(at, SubDiskRecord(column, start, length, diskId, !usable));
  // A column's I/O object is made once, with the subject of its first sub-disk. It points to the
  // vector itself, so growth does not invalidate it.
  if (columns_.find(column) == columns_.end())
    columns_.emplace(column, std::unique_ptr<SubIO>(new SubDiskUnion(&records_, disks_, column, subject)));
}

Plextor::Plextor(const NamedVars::VarContainer& parameters)
    : io_(new FastPlextorIO(&plexes_, parameters.GetOr(Keys::kVolumeStatus, VolumeStatus::kHealthy),
                            GetId().GetNumber())) {}

Plextor::~Plextor() {
  // The map keeps its entries with null plexes while io_ is destroyed.
  for (auto& entry : plexes_) entry.second.reset();
  io_.reset();
}

uint32_t Plextor::CreatePlex(const NamedVars::VarContainer& parameters, const DiskMap* disks) {
  std::unique_ptr<Plex> plex(new SimplePlex(parameters, disks));
  // The id is read before the move empties the pointer.
  const uint32_t id = plex->GetId().GetNumber();
  plexes_.emplace(id, std::move(plex));
  return id;
}

Plex& Plextor::FindPlex(uint32_t id) const {
  const PlexMap::const_iterator found = plexes_.find(id);
  if (found == plexes_.end()) Error::Throw(COMMON_LINE_TAG, Codes::kInvalidPlexId, Texts::kInvalidPlexId);
  return *found->second;
}

DeviceMapperIO& Plextor::GetIO() { return *io_; }

DeviceMapper::DeviceMapper(const NamedVars::VarContainer& parameters, const DiskMap& disks)
    : plextor_(parameters), disks_(disks) {}

DeviceMapper::~DeviceMapper() { observers_.clear(); }

DeviceMapper::Maker& DeviceMapper::InstalledMaker() {
  static Maker maker;
  return maker;
}

void DeviceMapper::Create(const NamedVars::VarContainer& parameters, const DiskMap& disks, Holder& holder) {
  const Maker& maker = InstalledMaker();
  // The new volume is complete before the holder drops its old one, so a throw leaves the holder
  // unchanged.
  holder = maker ? maker(parameters, disks) : Holder(new DeviceMapper(parameters, disks));
}

uint32_t DeviceMapper::AddPlex(const NamedVars::VarContainer& parameters) {
  // Tested before a plex is made, so a composite bag needs no "PlexTypeName".
  if (parameters.GetOr(Keys::kComposite, false)) return 0;
  return plextor_.CreatePlex(parameters, &disks_);
}

void DeviceMapper::BuildSubDisk(uint32_t plexId, uint32_t column, uint64_t start, uint64_t length, uint32_t diskId,
                                bool usable) {
  // The DM:: prefix is needed because this method's name hides the visitor class.
  DM::BuildSubDisk visitor(column, start, length, diskId, &observers_, usable);
  plextor_.FindPlex(plexId).Accept(visitor);
}

}  // namespace DM
}  // namespace Fdisk
