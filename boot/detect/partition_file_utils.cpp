#include "boot/detect/partition_file_utils.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "boot/workspace/workspace_model.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

// The "GSEC" request: code, sector at 4, count at 12, reserved at 16 and
// the data-area flag at 20.
constexpr uint32_t kSectorRequestBytes = 21;
constexpr uint32_t kCopyBufferLimit = 0x80000;
constexpr uint32_t kEntryKindDirectory = 128;

}  // namespace

bool PartitionFileExists(i_dir& root, const char16_t* path) {
  const char16_t* rest = path;
  std::unique_ptr<ri_dir> parent(root.OpenDirectoryPath(&rest));
  // A walk that stopped short leaves a separator in what is left.
  if (!parent || rest == nullptr || std::u16string(rest).find_first_of(u"/\\") != std::u16string::npos) return false;
  std::unique_ptr<i_dir::iterator> entry(parent->GetEntryIterator(rest));
  if (!entry) return false;
  return !entry->LastError().Failed();
}

Common::Error GetFileSectorWithBases(uint64_t partitionStart, uint64_t dataAreaStart, ri_file& file,
                                     uint64_t offset, uint64_t& sector) {
  file.Seek(offset);
  // Words keep the request aligned for the answering side's 32-bit stores.
  uint32_t words[6] = {};
  uint8_t* request = reinterpret_cast<uint8_t*>(words);
  words[0] = ControlCode('G', 'S', 'E', 'C');
  words[3] = 1;
  file.Control(request);
  if (file.LastError().Failed()) return file.TakeError();
  static_assert(sizeof(words) >= kSectorRequestBytes, "the request's bytes");
  const uint64_t found = Common::GetLE64(request + 4);
  sector = (request[20] != 0 ? dataAreaStart : partitionStart) + found;
  return Common::Error();
}

Common::Error GetFileAbsoluteSector(const partition_info& partition, ri_file& file, uint64_t offset,
                                    uint64_t& sector) {
  const uint64_t start = partition.get_start();
  return GetFileSectorWithBases(start, start + partition.get_first_data_sector(), file, offset, sector);
}

Common::Error CopyFileContent(i_file& source, o_file& destination, uint64_t count) {
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(count, kCopyBufferLimit));
  // An empty source still gets one read, to see its end.
  std::vector<uint8_t> buffer(std::max<uint32_t>(size, 1));
  for (;;) {
    uint32_t got = 0;
    source.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
    if (got == 0) return source.TakeError();
    if (source.LastError().Failed()) return source.TakeError();
    uint32_t put = 0;
    destination.Write(buffer.data(), got, put);
    if (!destination.LastError().Failed() && put < got)
      destination.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    if (destination.LastError().Failed()) return destination.TakeError();
  }
}

Common::Error CopyWholeFile(ri_file& source, o_file& destination) {
  return CopyFileContent(source, destination, source.GetSize());
}

Common::Error CopyFileToDirectory(ri_file& source, o_dir& directory, const char16_t* name) {
  std::unique_ptr<ro_file> created(directory.CreateFile(name, false, nullptr));
  if (!created) return directory.TakeError();
  return CopyWholeFile(source, *created);
}

ri_dir* OpenChildDirectory(i_dir& directory, const char16_t* name) {
  std::unique_ptr<ri_dir> child(directory.OpenDirectory(name));
  if (!child) return nullptr;
  std::unique_ptr<i_dir::iterator> self(child->GetSelfIterator());
  if (!self || self->GetFileType() != kEntryKindDirectory) return nullptr;
  return child.release();
}

std::u16string MakeDriveRootPath(char letter) {
  std::u16string path = u"C:\\";
  path[0] = static_cast<char16_t>(static_cast<uint8_t>(letter));
  return path;
}

std::u16string MakeVolumeGuidPath(const uint8_t guid[16]) {
  return u"\\\\?\\Volume{" + WidenText(Common::Guid::ToString(Common::Guid::FromBytes(guid))) + u"}\\";
}

bool ReplaceExtension(std::u16string& name, const std::u16string& extension) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  name = name.substr(0, dot + 1) + extension;
  return true;
}

bool GetExtension(const std::u16string& name, std::u16string& extension) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  extension = name.substr(dot + 1);
  const size_t nul = extension.rfind(u'\0');
  if (nul != std::u16string::npos) extension.resize(nul);
  return true;
}

bool ContainsBytes(const uint8_t* buffer, const char* pattern, uint32_t length) {
  const size_t m = std::strlen(pattern);
  if (m > length) return false;
  for (size_t at = 0; at + m <= length; ++at)
    if (std::memcmp(buffer + at, pattern, m) == 0) return true;
  return false;
}

bool EqualNoCaseA(const char* first, const char* second) { return strcasecmp(first, second) == 0; }

bool EqualNoCaseW(const std::u16string& first, const std::u16string& second) {
  return EqualNoCaseA(NarrowText(first).c_str(), NarrowText(second).c_str());
}

void ExtractBetween(std::string& text, char delimiter) {
  const size_t first = text.find(delimiter);
  if (first == std::string::npos) return;
  const size_t second = text.find(delimiter, first + 1);
  if (second == std::string::npos) return;
  text = text.substr(first + 1, second - first - 1);
}

std::string NarrowText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t unit : text) {
    if (unit == 0) break;
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

std::u16string WidenText(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char byte : text) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(byte)));
  return out;
}

}  // namespace qir
