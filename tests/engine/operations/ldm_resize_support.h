#pragma once
// What the dynamic-volume resize tests give a volume: a fake file system of
// a size, whose holder records the resize requests.
#include <cstdint>

#include "engine/core/file_system_kinds.h"
#include "engine/fs/fs_holder.h"
#include "engine/model/portion.h"
#include "tests/fakes/fake_fs_policy.h"

namespace LdmResizeTesting {

// A fake file system of `size` sectors on a volume of `size` sectors.
inline Fdisk::FS::Information FileSystemOf(uint64_t size) {
  Fdisk::FS::Information answer;
  answer.level = Fdisk::FS::Levels::kChecked;
  answer.info.Clear();
  answer.info.FSType = Fdisk::FsTypes::kNtfs;
  answer.info.Size = size;
  answer.info.FSSize = size;
  answer.info.SectorSize = 512;
  answer.info.BlockSize = 8;
  answer.info.BlockCount = size / 8;
  return answer;
}

inline Fdisk::WiseObject<Fakes::FakeFsPolicy> GiveFileSystem(Fdisk::PortionImpl& portion, uint64_t size) {
  auto* holder = new Fakes::FakeFsHolder();
  const Fdisk::WiseObject<Fakes::FakeFsPolicy> policy = holder->policy;
  policy->answer = FileSystemOf(size);
  portion.SetFsHolder(Fdisk::WiseObject<Fdisk::FS::Holder>(holder));
  return policy;
}

}  // namespace LdmResizeTesting
