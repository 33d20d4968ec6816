// File-system snapshots: the record of each engine kind, and the engine
// object a snapshot keeps for its tracer operations.
#include <gtest/gtest.h>

#include "api/model/file_system.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "resizer/partition_information.h"

namespace {

using Fdisk::WiseObject;

resizer::PartitionInformation Info(uint32_t type) {
  resizer::PartitionInformation info;
  info.FSType = type;
  info.SectorSize = 512;
  info.FSSize = 2048;
  info.BlockSize = 8;
  info.BlockCount = 256;
  info.FreeBlockCount = 100;
  info.ReservedSectors = 32;
  info.FATSize = 9;
  info.FATCount = 2;
  info.RootSize = 14;
  info.UsedRootEntries = 3;
  info.InodeSize = 256;
  info.InodeCount = 64;
  info.BytesPerInode = 8192;
  info.VolumeLabel[0] = u'L';
  info.PlacementData[0] = 11;
  return info;
}

template <class Impl>
WiseObject<Fdisk::PortionFileSystem> Make(uint32_t type) {
  return WiseObject<Fdisk::PortionFileSystem>(new Impl(Info(type)));
}

struct KindRow {
  const char* name;
  WiseObject<Fdisk::PortionFileSystem> engine;
  uint32_t type;
  bool rootSize, journal, bytesPerInode, reserved, inodes;
};

TEST(FileSystemParams, EachKindFillsItsOwnValues) {
  const KindRow rows[] = {
      {"none", Make<Fdisk::NoneFileSystemImpl>(0), 0, false, false, false, false, false},
      {"fat16", Make<Fdisk::Fat16FileSystemImpl>(13), 13, true, false, false, true, false},
      {"fat32", Make<Fdisk::Fat32FileSystemImpl>(14), 14, false, false, false, true, false},
      {"ntfs", Make<Fdisk::NtfsFileSystemImpl>(10), 10, false, true, false, true, true},
      {"ext2", Make<Fdisk::Ext2FileSystemImpl>(6), 6, false, false, true, false, true},
      {"ext3", Make<Fdisk::Ext3FileSystemImpl>(5), 5, false, true, true, false, true},
      {"ext4", Make<Fdisk::Ext4FileSystemImpl>(4), 4, false, true, true, false, true},
      {"xfs", Make<Fdisk::XfsFileSystemImpl>(9), 9, false, false, false, false, false},
      {"swap", Make<Fdisk::LinuxSwapFileSystemImpl>(16), 16, false, false, false, false, false},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.name);
    const boost::shared_ptr<Zoapi::FS::Params> params = Zoapi::MakeFileSystemParams(*row.engine);
    EXPECT_EQ(params->Type, row.type);
    EXPECT_EQ(params->RootSize.present, row.rootSize);
    EXPECT_EQ(params->JournalSize.present, row.journal);
    EXPECT_EQ(params->BytesPerInode.present, row.bytesPerInode);
    EXPECT_EQ(params->ReservedSectors.present, row.reserved);
    EXPECT_EQ(params->InodeCount.present, row.inodes);
    EXPECT_EQ(params->FATCount.present, row.reserved && !row.inodes);
    EXPECT_EQ(params->SectorSize, 512u);
    EXPECT_EQ(params->Size, row.engine->GetSize());
    EXPECT_EQ(params->Label, row.engine->GetLabel());
  }
  const auto fat16 = Zoapi::MakeFileSystemParams(*Make<Fdisk::Fat16FileSystemImpl>(13));
  EXPECT_EQ(fat16->RootSize.value, 14u);
  EXPECT_EQ(fat16->FATCount.value, 2u);
}

TEST(FileSystem, ASnapshotKeepsItsEngineObjectForTheTracer) {
  WiseObject<Fdisk::PortionFileSystem> engine = Make<Fdisk::Ext4FileSystemImpl>(4);
  const boost::shared_ptr<Zoapi::FileSystem> snapshot(
      new Zoapi::FileSystem(engine, Zoapi::MakeFileSystemParams(*engine)));
  // The portion's holder replaces its object; the snapshot still reaches
  // the one it was taken from.
  engine = Make<Fdisk::NoneFileSystemImpl>(0);
  ASSERT_EQ(snapshot->GetTracerSectors().size(), 4u);
  EXPECT_EQ(snapshot->GetTracerSectors()[0], 11u);
  snapshot->SetTracerSectors({});
  snapshot->SetTracerSectors({21, 22});
  EXPECT_EQ(snapshot->GetTracerSectors(), (std::vector<uint64_t>{21, 22, 0, 0}));
  try {
    snapshot->SetTracerSectors({1, 2, 3, 4, 5});
    FAIL();
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.Code(), 0x101401u);
  }
  EXPECT_EQ(snapshot->GetTracerSectors()[0], 21u);
  EXPECT_EQ(snapshot->GetType(), 4u);
}

}  // namespace
