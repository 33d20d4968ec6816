#pragma once
// What a queued command will do, for a person: a one-line title or a full
// description naming the objects it works on and the values it sets, both
// filled from the message table's templates.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "api/commandbase/object_descriptions.h"

namespace Zoapi {

class CommandBase;

// A non-zero `title` gives the title, 0 the full description. A command
// kind without a description gives an empty text in both forms.
std::u16string DescribeCommand(const boost::shared_ptr<const View>& view, const CommandBase& command,
                               uint32_t title = 0);

namespace Detail {

// A volume as the command will leave it: current values from the disk
// space, new ones from the bag.
struct ChangedVolume {
  DiskSpaceContext context;
  Fdisk::NamedVars::VarContainer parameters;
  boost::shared_ptr<const View> view;
};

struct ChangedDisk {
  boost::shared_ptr<const Device> device;
  Fdisk::NamedVars::VarContainer parameters;
};

// Each adds exactly one argument to the message being filled.
void AddSizeArg(Fdisk::FormatMessage& message, uint64_t bytes);
void AddOptionalSizeArg(Fdisk::FormatMessage& message, std::optional<uint64_t> bytes);
void AddChangeArg(Fdisk::FormatMessage& message, const std::optional<std::u16string>& current,
                  const std::optional<std::u16string>& next);
void AddVolumeDescription(Fdisk::FormatMessage& message, const DiskSpaceContext& context);
void AddChangedVolumeDescription(Fdisk::FormatMessage& message, const ChangedVolume& volume);
void AddDiskDescription(Fdisk::FormatMessage& message, const boost::shared_ptr<const Device>& device);
void AddChangedDiskDescription(Fdisk::FormatMessage& message, const ChangedDisk& disk);

}  // namespace Detail
}  // namespace Zoapi
