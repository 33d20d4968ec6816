// One directory entry as a file filter sees it. A filter that decides by
// name costs no inode read; the inode is read on the first question that
// needs it and stays with the entry, so the walk does not read it again.
#include <new>

#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/ext2/ext2_structures.h"
#include "resizer/ext2/ext2_traversal.h"
#include "resizer/framework/errors.h"

namespace resizer {

using namespace ext2;

namespace {

// Answers a filter's questions about the entry held in item_. Path, name, identifier and often the
// type come from the entry itself; the other answers go through Inode(), which loads the inode
// into item_ at the first need. When that load fails with a Common::Error, the getters return a
// neutral value instead of throwing: zero or false, one link, or all ones for mode, owner and
// group.
constexpr uint32_t kDirectoryWord = 0x80;
constexpr uint32_t kUnavailable = 0xFFFFFFFF;

}  // namespace

// A null result means the inode could not be loaded. The failure is not recorded here, so the next
// question tries again.
const uint8_t* Ext2fsProcessor::FileInfo::Inode() {
  if (item_.loaded) return item_.inode.data();
  try {
    NewHandlerGuard guard;
    std::unique_ptr<TraversalItem> loaded = processor_.LoadItem(item_);
    item_ = std::move(*loaded);
  } catch (const Common::Error&) {
    return nullptr;
  }
  return item_.inode.data();
}

void Ext2fsProcessor::FileInfo::Next() { SetNotSupported(COMMON_LINE_TAG); }

// The part after the last slash, or the whole path if there is none: "/etc/hosts" gives "hosts".
// The result points into name_, which the next call fills again, IsHidden() included.
const char16_t* Ext2fsProcessor::FileInfo::GetName() {
  const size_t slash = item_.path.rfind(u'/');
  name_ = slash == std::u16string::npos ? item_.path : item_.path.substr(slash + 1);
  return name_.c_str();
}

uint64_t Ext2fsProcessor::FileInfo::GetSize() {
  const uint8_t* raw = Inode();
  if (raw == nullptr) return 0;
  // Types other than regular files use the low size word alone, since ext2 gives the high word
  // another meaning for them.
  return InodeType(raw) == inode::kRegular ? InodeFileSize(raw) : InodeSizeLow(raw);
}

uint64_t Ext2fsProcessor::FileInfo::GetAllocatedSize() {
  const uint8_t* raw = Inode();
  if (raw == nullptr) return 0;
  // Counting the blocks can fail even when the inode was loaded, so it has its own handler.
  try {
    return static_cast<uint64_t>(processor_.GetInodeBlockCount(raw)) * processor_.blockSize_;
  } catch (const Common::Error&) {
    return 0;
  }
}

// Returns a type code, not a plain yes or no: 0x80 for a directory, 1 to 5 for special files and
// links, and 0 for a regular file or an unreadable inode.
uint32_t Ext2fsProcessor::FileInfo::IsDirectory() {
  // Without the file type feature this byte of the entry is no type, and 0 or a value above 7
  // tells nothing; both cases fall back to the inode. The table and the switch below must give the
  // same codes.
  if (!item_.loaded && (processor_.featureWord_ & word::kFiletype) != 0 && item_.fileType >= 1 &&
      item_.fileType <= 7) {
    static constexpr uint32_t kByType[8] = {0, 0, kDirectoryWord, 1, 2, 3, 4, 5};
    return kByType[item_.fileType];
  }
  const uint8_t* raw = Inode();
  if (raw == nullptr) return 0;
  switch (InodeType(raw)) {
    case inode::kDirectory:
      return kDirectoryWord;
    case inode::kFifo:
      return 3;
    case inode::kCharDevice:
      return 1;
    case inode::kBlockDevice:
      return 2;
    case inode::kSymlink:
      return 5;
    case inode::kSocket:
      return 4;
    default:
      return 0;
  }
}

int64_t Ext2fsProcessor::FileInfo::GetModificationTime() {
  const uint8_t* raw = Inode();
  // Widened before the multiplication, so seconds become milliseconds without overflow: 1700000000
  // gives 1700000000000.
  return raw == nullptr ? 0 : static_cast<int64_t>(Common::GetLE32(raw + inode::kMtime)) * 1000;
}

int64_t Ext2fsProcessor::FileInfo::GetCreationTime() {
  const uint8_t* raw = Inode();
  // This is the inode's change time, which ext2 updates with the inode; it is not the time of
  // creation.
  return raw == nullptr ? 0 : static_cast<int64_t>(Common::GetLE32(raw + inode::kCtime)) * 1000;
}

int64_t Ext2fsProcessor::FileInfo::GetAccessTime() {
  const uint8_t* raw = Inode();
  return raw == nullptr ? 0 : static_cast<int64_t>(Common::GetLE32(raw + inode::kAtime)) * 1000;
}

int32_t Ext2fsProcessor::FileInfo::GetMode() {
  const uint8_t* raw = Inode();
  // A real mode fits in 16 bits, so all ones cannot be mistaken for one.
  return raw == nullptr ? static_cast<int32_t>(kUnavailable) : static_cast<int32_t>(InodeMode(raw));
}

bool Ext2fsProcessor::FileInfo::IsHidden() {
  const char16_t* name = GetName();
  return name[0] == u'.';
}

int32_t Ext2fsProcessor::FileInfo::GetUid() {
  const uint8_t* raw = Inode();
  if (raw == nullptr) return static_cast<int32_t>(kUnavailable);
  // The owner is stored in two halves, the high one at 120 and the low one at 2: 1 and 0x86A0 make
  // 100000.
  return static_cast<int32_t>((static_cast<uint32_t>(Common::GetLE16(raw + 120)) << 16) | Common::GetLE16(raw + 2));
}

int32_t Ext2fsProcessor::FileInfo::GetGid() {
  const uint8_t* raw = Inode();
  if (raw == nullptr) return static_cast<int32_t>(kUnavailable);
  return static_cast<int32_t>((static_cast<uint32_t>(Common::GetLE16(raw + 122)) << 16) | Common::GetLE16(raw + 24));
}

uint32_t Ext2fsProcessor::FileInfo::GetLinkCount() {
  const uint8_t* raw = Inode();
  return raw == nullptr ? 1 : InodeLinks(raw);
}

bool Ext2fsProcessor::FileInfo::IsDevice() {
  const uint8_t* raw = Inode();
  if (raw == nullptr) return false;
  const uint16_t type = InodeType(raw);
  return type == inode::kCharDevice || type == inode::kBlockDevice;
}

// A true IsDevice() means the inode is loaded, so item_.inode can be used directly. A nonzero
// first entry holds the old encoding, 0x0803 being major 8, minor 3; otherwise the second entry
// holds the wide one.
uint32_t Ext2fsProcessor::FileInfo::GetDeviceMajor() {
  if (!IsDevice()) return 0;
  const uint32_t old = InodeBlockEntry(item_.inode.data(), 0);
  if (old != 0) return (old >> 8) & 0xFF;
  return (InodeBlockEntry(item_.inode.data(), 1) >> 8) & 0xFFF;
}

uint32_t Ext2fsProcessor::FileInfo::GetDeviceMinor() {
  if (!IsDevice()) return 0;
  const uint32_t old = InodeBlockEntry(item_.inode.data(), 0);
  if (old != 0) return old & 0xFF;
  const uint32_t encoded = InodeBlockEntry(item_.inode.data(), 1);
  // The minor's upper bits lie above the major: 0x11032C is major 259 and minor 0x100 + 0x2C =
  // 300.
  return ((encoded >> 12) & 0xFFF00) | (encoded & 0xFF);
}

uint64_t Ext2fsProcessor::FileInfo::GetFileId() { return uint64_t{item_.index} + 1; }

uint32_t Ext2fsProcessor::FileInfo::GetFilterContext() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(processor_.traversal_->context));
}

const char16_t* Ext2fsProcessor::FileInfo::GetPath() { return item_.path.c_str(); }

}  // namespace resizer
