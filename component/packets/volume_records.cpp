/*
 * Saves and loads file system and volume records through one field list per record type. Save
 * hands the list a FieldWriter and Load a FieldReader, and the list calls it once per field with
 * the wire name, the member and the field's first version. A field added, renamed or moved in a
 * list therefore changes both directions at once.
 */
#include "component/packets/volume_records.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

// One table drives both directions so the two cannot drift apart.
template <class Io, class Record>
void FileSystemFields(Io&& io, Record& v) {
  io("Label", v.Label, 1);
  io("Size", v.Size, 1);
  io("BlockSize", v.BlockSize, 1);
  io("BlockCount", v.BlockCount, 1);
  io("FreeBlockCount", v.FreeBlockCount, 1);
  io("FSType", v.FSType, 1);
  io("FSTypeHuman", v.FSTypeHuman, 1);
  io("UsefulInformation", v.UsefulInformation, 1);
  io("SerialNumber", v.SerialNumber, 1);
  io("FilesCount", v.FilesCount, 1);
  io("FoldersCount", v.FoldersCount, 1);
  // The one field of this list whose first version is not 1: a packet of version 4 may lack it,
  // one of version 5 may not.
  io("Error", v.Error, 5);
  io("InodeSize", v.InodeSize, 1);
  io("InodeCount", v.InodeCount, 1);
  io("BytesPerInode", v.BytesPerInode, 1);
  io("FreeInodeCount", v.FreeInodeCount, 1);
  io("HardLinkCount", v.HardLinkCount, 1);
  io("SymLinkCount", v.SymLinkCount, 1);
  io("BlockDeviceCount", v.BlockDeviceCount, 1);
  io("CharDeviceCount", v.CharDeviceCount, 1);
  io("SocketCount", v.SocketCount, 1);
  io("FifoCount", v.FifoCount, 1);
  io("SafeShrinkSize", v.SafeShrinkSize, 1);
  io("JournalSize", v.JournalSize, 1);
  io("ReservedSectors", v.ReservedSectors, 1);
  io("FATSize", v.FATSize, 1);
  io("FATCount", v.FATCount, 1);
  io("UsedRootEntries", v.UsedRootEntries, 1);
  io("RootSize", v.RootSize, 1);
}

// "HiddenType" and "Number" travel away from their declared places.
template <class Io, class Record>
void VolumeFields(Io&& io, Record& v) {
  io("VolumeFileSystem", v.VolumeFileSystem, 1);
  io("VolumeLayoutType", v.VolumeLayoutType, 1);
  io("State", v.State, 1);
  io("TypeShort", v.TypeShort, 1);
  io("TypeLong", v.TypeLong, 1);
  io("VolumeGuid", v.VolumeGuid, 1);
  io("Number", v.Number, 1);
  io("Letter", v.Letter, 1);
  io("Strid", v.Strid, 1);
  io("DeviceName", v.DeviceName, 1);
  io("HumanName", v.HumanName, 1);
  io("HiddenType", v.HiddenType, 1);
  io("IsActive", v.IsActive, 1);
  io("IsPrimary", v.IsPrimary, 1);
  io("IsSystem", v.IsSystem, 1);
  io("IsBoot", v.IsBoot, 1);
  io("IsService", v.IsService, 1);
  // First versions step up from here: 3, 4, then 6. A version 3 packet must carry IsRetained but
  // may lack the two fields after it.
  io("IsRetained", v.IsRetained, 3);
  io("MbrSpecificPartitionType", v.MbrSpecificPartitionType, 4);
  io("PartitionNumber", v.PartitionNumber, 6);
}

}  // namespace

// Record is deduced as const FileSystem when saving and as plain FileSystem when loading, so one
// template serves both.
void Codec<FileSystem>::Save(Serializer& s, const FileSystem& v) { FileSystemFields(FieldWriter{s}, v); }
void Codec<FileSystem>::Load(Deserializer& d, FileSystem& v) { FileSystemFields(FieldReader{d}, v); }
void Codec<Volume>::Save(Serializer& s, const Volume& v) { VolumeFields(FieldWriter{s}, v); }
void Codec<Volume>::Load(Deserializer& d, Volume& v) { VolumeFields(FieldReader{d}, v); }

}  // namespace Serialization
