#pragma once
// The detection's reading of a Windows installation's MountedDevices key:
// value names that give a drive letter ("\DosDevices\C:"), a volume name
// ("\??\Volume{GUID}") or a hash name ("#{GUID}"), and data that ties them
// to a partition (12 bytes of disk signature and byte offset, or
// "DMIO:ID:" and a GUID). The key is read once into a list; lookups answer
// list positions, the end for none.
#include <cstdint>
#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/error.h"

namespace Fdisk {
class RegKey;
}

namespace qir {

class partition_info;
class computer_info;
class MountedPartition;

bool ParseDosDeviceName(const std::u16string& name, char& letter);
bool ParseVolumeName(const std::u16string& name, uint8_t guid[16]);
bool ParseHashName(const std::u16string& name, uint8_t guid[16]);
bool ParseDmioRecord(const std::string& data, uint8_t guid[16]);
std::string MakeSignatureRecord(uint32_t signature, uint32_t offsetLow, uint32_t offsetHigh);
std::string MakeDmioRecord(const uint8_t guid[16]);
std::u16string MakeVolumeName(const uint8_t guid[16]);
// A zero GUID gives a name of a fresh random one, new on every call.
std::u16string MakeHashName(const uint8_t guid[16]);
// Only the brace and hyphen positions are looked at.
bool IsGuidTextAt(const std::u16string& text, size_t position, bool braces);
bool ParseGuidTextAt(const std::u16string& text, size_t position, bool braces, uint8_t guid[16]);

struct MountedDevice {
  std::u16string name;
  std::string data;
};
using MountedDeviceList = std::list<MountedDevice>;

enum class MountedNameKind : uint32_t { Any = 0, DriveLetter = 1, Volume = 2, Hash = 3 };

// Appends the key's binary values in its order; false (traced) when the
// key is missing, unreadable or holds none.
bool ReadMountedDevices(MountedDeviceList& list, Fdisk::RegKey& root);
// The first record of that name, letter case ignored; an empty name finds
// none.
MountedDeviceList::const_iterator FindMountedDeviceByName(const MountedDeviceList& list, const std::u16string& name);
// From `start`: the first record with the data whose name has the wanted
// kind; else the last with the data whose name has any of the three kinds;
// else the end.
MountedDeviceList::const_iterator FindMountedDeviceByData(const MountedDeviceList& list, const std::string& data,
                                                          MountedDeviceList::const_iterator start,
                                                          MountedNameKind kind);
MountedDeviceList::const_iterator FindMountedDeviceBySignature(const MountedDeviceList& list, uint32_t signature,
                                                               uint64_t offset, MountedNameKind kind);
MountedDeviceList::const_iterator FindMountedDeviceByVolumeGuid(const MountedDeviceList& list,
                                                                const uint8_t guid[16], MountedNameKind kind);
// The drive root of a letter name (when a letter is wanted or any will
// do), else the volume path of the name's or the data's GUID; empty when
// there is none.
std::u16string GetMountPathOfRecord(const MountedDevice& record, MountedNameKind kind);
// The path the installation knows the partition by: from its GPT or
// dynamic-volume GUID (without a record, the volume path of that GUID), or
// from its disk's signature and its byte offset (without a record, none).
std::u16string GetMountPathOfPartition(const MountedDeviceList& list, const partition_info& partition,
                                       MountedNameKind kind);

// The records of the SYSTEM hive in SYSTEM32\CONFIG of the Windows
// directory on the partition (named from its root), appended to `records`;
// no root, folder or hive: code 1. A hive without the key loads nothing.
Common::Error LoadMountedDevices(const partition_info& partition, const std::u16string& windowsDirectory,
                                 MountedDeviceList& records);
// Every partition of the computer with a path by the records (a drive
// root where a letter record matches), disks in the computer's order.
std::list<boost::shared_ptr<MountedPartition>> ListMountedPartitions(const MountedDeviceList& records,
                                                                     const boost::shared_ptr<computer_info>& computer);

}  // namespace qir
