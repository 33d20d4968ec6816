#pragma once
// The description of one image in a clone stream: the records of its
// partition information (the source file system) and of its volume
// description (the partition that holds it), two sets of disjoint ids in one
// container. Readers start from a zeroed record and give every field not
// carried its default, so an older stream reads as it was meant.
#include <cstdint>
#include <vector>

#include "resizer/clone/clone_records.h"
#include "resizer/partition_information.h"
#include "resizer/volume_description.h"

namespace resizer {

// The highest file-system type a description carries.
constexpr uint32_t kMaxDescribedFSType = 20;

void WritePartitionInformationRecords(const PartitionInformation& information, RecordWriter& writer);
// The record is cleared first; its drive and the fields the stream does not
// carry stay zero.
void ReadPartitionInformationRecords(PartitionInformation& information, RecordReader& reader);
void WriteVolumeDescriptionRecords(const VolumeDescription& description, RecordWriter& writer);
// Releases the list the description held; a read one owns its list.
void ReadVolumeDescriptionRecords(VolumeDescription& description, RecordReader& reader);

// The flag record of a file-system type; 0x70001 above 20.
uint32_t FSTypeRecordId(uint32_t type);
// The first type whose record is present; none throws
// UnsupportedImageVersion.
uint32_t ReadFSTypeRecord(RecordReader& reader);
// Bits 0-16 of `options`, each marked must-understand where `mustUnderstand`
// has it.
void WriteFSOptionsRecords(uint32_t mustUnderstand, uint32_t options, RecordWriter& writer);
// Throws UnsupportedImageVersion, after filling both, when a bit is marked
// must-understand.
void ReadFSOptionsRecords(uint32_t& mustUnderstand, uint32_t& options, RecordReader& reader);
void WritePSTypeRecord(uint32_t kind, RecordWriter& writer);
uint32_t ReadPSTypeRecord(RecordReader& reader);
// The label of a description: the wide record, else the older 64-byte
// record converted as the file-system type stores its labels. `label` has
// room for PartitionInformation::kLabelUnits units and is zeroed first.
void ReadLabelRecord(char16_t* label, uint32_t fsType, RecordReader& reader);

// Both sets, sorted, as one container.
std::vector<uint8_t> EncodeImageDescription(const PartitionInformation& information,
                                            const VolumeDescription& description);
// Both sets from one container, then every record below 0x8000 must have
// been read.
void DecodeImageDescription(const uint8_t* bytes, uint32_t length, PartitionInformation& information,
                            VolumeDescription& description);

}  // namespace resizer
