#include "component/packets/fs_information.h"

namespace Serialization {

using namespace DiskManagementEx;

void Codec<LabelConstraints>::Save(Serializer& s, const LabelConstraints& v) {
  SaveField(s, "MaximumLength", v.MaximumLength);
  SaveField(s, "LegalLettersRegexp", v.LegalLettersRegexp);
}
void Codec<LabelConstraints>::Load(Deserializer& d, LabelConstraints& v) {
  LoadField(d, "MaximumLength", v.MaximumLength, 1);
  LoadField(d, "LegalLettersRegexp", v.LegalLettersRegexp, 1);
}

// Older writers sent block figures without some of them: every field may be
// missing below version 3.
void Codec<BlockStats>::Save(Serializer& s, const BlockStats& v) {
  SaveField(s, "BlockSize", v.BlockSize);
  SaveField(s, "FileSystemSize", v.FileSystemSize);
  SaveField(s, "FreeSpace", v.FreeSpace);
}
void Codec<BlockStats>::Load(Deserializer& d, BlockStats& v) {
  LoadField(d, "BlockSize", v.BlockSize, 3);
  LoadField(d, "FileSystemSize", v.FileSystemSize, 3);
  LoadField(d, "FreeSpace", v.FreeSpace, 3);
}

void Codec<DiskExtent>::Save(Serializer& s, const DiskExtent& v) {
  SaveField(s, "DiskID", v.DiskID);
  SaveField(s, "Start", v.Start);
  SaveField(s, "End", v.End);
  SaveField(s, "Size", v.Size);
}
void Codec<DiskExtent>::Load(Deserializer& d, DiskExtent& v) {
  LoadField(d, "DiskID", v.DiskID, 1);
  LoadField(d, "Start", v.Start, 1);
  LoadField(d, "End", v.End, 1);
  LoadField(d, "Size", v.Size, 1);
}

void Codec<SizeRange>::Save(Serializer& s, const SizeRange& v) {
  SaveField(s, "Min", v.Min);
  SaveField(s, "Max", v.Max);
}
void Codec<SizeRange>::Load(Deserializer& d, SizeRange& v) {
  LoadField(d, "Min", v.Min, 1);
  LoadField(d, "Max", v.Max, 1);
}

void Codec<SizeInfo>::Save(Serializer& s, const SizeInfo& v) {
  SaveField(s, "BlockSize", v.BlockSize);
  SaveField(s, "FileSystemSizeLimit", v.FileSystemSizeLimit);
}
void Codec<SizeInfo>::Load(Deserializer& d, SizeInfo& v) {
  LoadField(d, "BlockSize", v.BlockSize, 1);
  LoadField(d, "FileSystemSizeLimit", v.FileSystemSizeLimit, 1);
}

void Codec<FileSystemInformation>::Save(Serializer& s, const FileSystemInformation& v) {
  SaveField(s, "Type", v.Type);
  SaveField(s, "SizeInfos", v.SizeInfos);
  SaveField(s, "LabelConstraints", v.LabelConstraints);
}
void Codec<FileSystemInformation>::Load(Deserializer& d, FileSystemInformation& v) {
  LoadField(d, "Type", v.Type, 1);
  LoadField(d, "SizeInfos", v.SizeInfos, 1);
  LoadField(d, "LabelConstraints", v.LabelConstraints, 1);
}

}  // namespace Serialization
