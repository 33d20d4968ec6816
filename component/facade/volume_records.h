#pragma once
// The Volume record of a view volume. Each property loader writes its
// default, then lets the volume's kind overwrite it through a visitor.
#include <boost/shared_ptr.hpp>

#include "component/packets/volume_records.h"

namespace Zoapi {
class Volume;
}  // namespace Zoapi

namespace DiskManagementEx {

using ConstViewVolume = boost::shared_ptr<const Zoapi::Volume>;
using VolumeRecord = boost::shared_ptr<Volume>;

// Makes the record, hands it to `out`, then fills it field by field.
void LoadVolume(const ConstViewVolume& volume, VolumeRecord& out);

void LoadLayoutType(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadActive(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadState(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadType(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadPrimary(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadGuid(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadHumanName(const ConstViewVolume& volume, const VolumeRecord& record);
void LoadRetainedFlag(const ConstViewVolume& volume, const VolumeRecord& record);

}  // namespace DiskManagementEx
