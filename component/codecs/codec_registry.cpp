#include <boost/make_shared.hpp>

#include "common/error.h"
#include "common/line_tag.h"
#include "component/codecs/add_mirror_codec.h"
#include "component/codecs/break_mirror_codec.h"
#include "component/codecs/change_disk_codec.h"
#include "component/codecs/change_volume_codec.h"
#include "component/codecs/clear_disk_codec.h"
#include "component/codecs/configure_operating_system_codec.h"
#include "component/codecs/context_codec.h"
#include "component/codecs/convert_disk_codec.h"
#include "component/codecs/copy_disk_codec.h"
#include "component/codecs/copy_volume_codec.h"
#include "component/codecs/create_volume_codec.h"
#include "component/codecs/delete_volume_codec.h"
#include "component/codecs/format_volume_codec.h"
#include "component/codecs/merge_volumes_codec.h"
#include "component/codecs/migrate_disks_codec.h"
#include "component/codecs/move_volume_codec.h"
#include "component/codecs/open_local_computer_codec.h"
#include "component/codecs/remove_mirror_codec.h"
#include "component/codecs/repair_raid_column_codec.h"
#include "component/codecs/split_volume_codec.h"
#include "component/facade/facade_errors.h"

namespace DiskManagementEx {

namespace {

template <class C>
void Add(std::map<OperationCode, boost::shared_ptr<const ContextCodec::Codec>>& codecs, OperationCode code) {
  codecs[code] = boost::make_shared<const C>();
}

}  // namespace

ContextCodec::ContextCodec() {
  Add<DeleteVolumeCodec>(codecs_, OPERATION_DELETE_VOLUME);
  Add<CreateVolumeCodec>(codecs_, OPERATION_CREATE_VOLUME);
  Add<ChangeVolumeCodec>(codecs_, OPERATION_CHANGE_VOLUME);
  Add<CopyVolumeCodec>(codecs_, OPERATION_COPY_VOLUME);
  Add<ConvertDiskCodec>(codecs_, OPERATION_CONVERT_DISK);
  Add<CopyDiskCodec>(codecs_, OPERATION_COPY_DISK);
  Add<MigrateDiskCodec>(codecs_, OPERATION_MIGRATE_DISKS);
  Add<ConfigureOperatingSystemCodec>(codecs_, OPERATION_CONFIGURE_OPERATING_SYSTEM);
  Add<ChangeDiskCodec>(codecs_, OPERATION_CHANGE_DISK);
  Add<FormatVolumeCodec>(codecs_, OPERATION_FORMAT_VOLUME);
  Add<AddMirrorCodec>(codecs_, OPERATION_ADD_MIRROR);
  Add<BreakMirrorCodec>(codecs_, OPERATION_BREAK_MIRROR);
  Add<RemoveMirrorCodec>(codecs_, OPERATION_REMOVE_MIRROR);
  Add<SplitVolumeCodec>(codecs_, OPERATION_SPLIT_VOLUME);
  Add<MergeVolumesCodec>(codecs_, OPERATION_MERGE_VOLUMES);
  Add<OpenLocalComputerCodec>(codecs_, OPERATION_OPEN_LOCAL_COMPUTER);
  Add<MoveVolumeCodec>(codecs_, OPERATION_MOVE_VOLUME);
  Add<ClearDiskCodec>(codecs_, OPERATION_CLEAR_DISK);
  Add<RepairRaidColumnCodec>(codecs_, OPERATION_REPAIR_COLUMN);
}

boost::shared_ptr<const ContextCodec::Codec> ContextCodec::GetCodec(OperationCode code) const {
  auto it = codecs_.find(code);
  if (it == codecs_.end()) throw Common::Error(COMMON_LINE_TAG, Codes::kUnknownOperationCode, Common::Msg(Messages::kUnknownOperationCode));
  return it->second;
}

CommandList ContextCodec::Encode(const ViewPair& pair, const Context& context) const {
  const boost::shared_ptr<const Codec> codec = GetCodec(context.Opcode);
  return codec->Encode(pair, context);
}

void ContextCodec::Decode(const ViewPair& pair, const CommandList& commands, Context& context) const {
  const boost::shared_ptr<const Codec> codec = GetCodec(context.Opcode);
  codec->Decode(pair, commands, context);
}

}  // namespace DiskManagementEx
