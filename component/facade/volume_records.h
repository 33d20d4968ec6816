#pragma once
// The Volume record of a view volume: the defaults first, then what the
// volume's kind says over them, in one visit.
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

}  // namespace DiskManagementEx
