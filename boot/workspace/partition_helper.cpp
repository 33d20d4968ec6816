/*
 * Answers Linux-side questions about a partition by asking the engine and keeping the costly
 * answers, and holds the free functions this rests on. PartitionHelperImpl fills its caches on
 * first use; the UUID text needs the file system type, so asking for it reads the type too. A
 * mounted root is handled in two ways: GetRootDirectory keeps it for the helper's lifetime, while
 * HasEtcIssue mounts, looks and releases within one call. Identifier texts pass through
 * EngineIdBytes to raw bytes and are then written out in the form Linux uses.
 */
#include "boot/workspace/partition_helper.h"

#include <vector>

#include "boot/workspace/linux_device_names.h"
#include "common/file.h"
#include "common/format_message.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

// Compared with the partition's file system type; they matter only for four-byte identifiers,
// where they select the dashed form.
constexpr uint32_t kHelperFat16 = 13;
constexpr uint32_t kHelperFat32 = 14;
constexpr uint32_t kHelperMountFailedMessage = 4663;
const char kHelperLowerHex[] = "0123456789abcdef";
const char kHelperUpperHex[] = "0123456789ABCDEF";

// Returns 0 to 15, or -1 for a character that is no hex digit, which EngineIdBytes takes as a
// reason to give up on the whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The stored bytes behind the engine's text.
std::vector<uint8_t> EngineIdBytes(const std::string& text) {
  // An empty result means there was nothing usable; LinuxUuidText then returns an empty text as
  // well.
  std::vector<uint8_t> bytes;
  // 36 characters is the length of a dashed GUID text. A text of that length is never tried as hex
  // pairs, even if the parse fails.
  if (text.size() == 36) {
    Common::Guid guid;
    if (Common::Guid::FromString(guid, text.c_str())) {
      bytes.resize(16);
      guid.ToBytes(bytes.data());
    }
    return bytes;
  }
  if (text.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::vector<uint8_t>();
    // Two digits make one byte, in reading order: "4D3C2B1A" gives 4D, 3C, 2B, 1A, the first being
    // 4 * 16 + 13 = 77.
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

void AppendHex(std::string& text, uint8_t byte, const char* digits) {
  text.push_back(digits[byte >> 4]);
  text.push_back(digits[byte & 0x0F]);
}

// Each cache uses a special value for "not asked yet": the empty text, the null root or
// kFsTypeUnread. An answer equal to that value is asked for again at the next call. The members
// are changed without locking.
class PartitionHelperImpl : public PartitionHelper {
 public:
  explicit PartitionHelperImpl(const boost::shared_ptr<partition_info>& partition) : partition_(partition) {}
  // The cached root is destroyed without a dismount request.
  ~PartitionHelperImpl() override = default;

  boost::shared_ptr<computer_info> GetComputer() const override {
    const boost::shared_ptr<disk_info> disk = partition_->get_disk();
    return disk ? disk->get_computer() : boost::shared_ptr<computer_info>();
  }

  i_dir* GetRootDirectory() override {
    if (root_) return root_.get();
    std::unique_ptr<i_dir> mounted(partition_->mount());
    if (mounted) {
      // A mount counts only if the directory can give an iterator on itself; otherwise it is
      // dropped and the call ends in the error below.
      std::unique_ptr<i_dir::iterator> self(mounted->GetSelfIterator());
      if (self) {
        // Ownership moves to the helper, so the returned pointer is valid only as long as the
        // helper is. A failure is not remembered: the next call mounts again.
        root_ = std::move(mounted);
        return root_.get();
      }
    }
    throw MakeFormattedError(COMMON_LINE_TAG, WorkspaceCodes::kUnsupported, Common::Msg(kHelperMountFailedMessage),
                             partition_->get_display_name());
  }

  std::u16string GetTextA() override {
    if (textA_.empty()) textA_ = partition_->get_text_a();
    return textA_;
  }

  std::string GetFileSystemUuid() override {
    if (uuid_.empty()) uuid_ = LinuxUuidText(partition_->get_fs_uuid(), GetFileSystemType());
    return uuid_;
  }

  uint32_t GetFileSystemType() override {
    if (fsType_ == kFsTypeUnread) fsType_ = partition_->get_fs_type();
    return fsType_;
  }

  std::string GetLinuxDeviceName() override {
    // The `qir::` is needed: inside the class the bare name finds this member, which takes no
    // argument, and not the free function.
    if (deviceName_.empty()) deviceName_ = qir::GetLinuxDeviceName(*partition_);
    return deviceName_;
  }

  std::string GetLinuxPartitionName() override {
    if (partitionName_.empty()) partitionName_ = qir::GetLinuxPartitionName(*partition_);
    return partitionName_;
  }

  bool HasEtcIssue() const override { return qir::HasEtcIssue(*partition_); }
  Common::Error GetError(uint32_t argument) const override { return partition_->get_error(argument); }
  bool IsLinuxSwap() override { return GetFileSystemType() == kFsTypeLinuxSwap; }

 private:
  boost::shared_ptr<partition_info> partition_;
  std::unique_ptr<i_dir> root_;
  std::u16string textA_;
  std::string uuid_;
  uint32_t fsType_ = kFsTypeUnread;
  std::string deviceName_;
  std::string partitionName_;
};

}  // namespace

std::unique_ptr<PartitionHelper> CreatePartitionHelper(const boost::shared_ptr<partition_info>& partition) {
  return std::unique_ptr<PartitionHelper>(new PartitionHelperImpl(partition));
}

// The form depends on the byte count first and the type second, so a 16-byte identifier is dashed
// for any file system.
std::string LinuxUuidText(const std::string& engineText, uint32_t fsType) {
  const std::vector<uint8_t> bytes = EngineIdBytes(engineText);
  std::string text;
  if (bytes.size() == 16) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
      if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
      AppendHex(text, bytes[i], kHelperLowerHex);
    }
    return text;
  }
  // The four bytes are written last to first: stored 4D 3C 2B 1A becomes "1A2B-3C4D". With another
  // type the same bytes give "4D3C2B1A".
  if (bytes.size() == 4 && (fsType == kHelperFat16 || fsType == kHelperFat32)) {
    AppendHex(text, bytes[3], kHelperUpperHex);
    AppendHex(text, bytes[2], kHelperUpperHex);
    text.push_back('-');
    AppendHex(text, bytes[1], kHelperUpperHex);
    AppendHex(text, bytes[0], kHelperUpperHex);
    return text;
  }
  for (uint8_t byte : bytes) AppendHex(text, byte, kHelperUpperHex);
  return text;
}

// Splits the path first, then opens directories down to the last name. "etc/issue" gives one
// directory, "etc", and the file name "issue". Leading and doubled slashes add no component.
ri_file* OpenRelativeFile(i_dir& root, const std::string& path) {
  std::vector<std::u16string> components;
  std::u16string component;
  for (char c : path) {
    if (c == '/') {
      if (!component.empty()) components.push_back(component);
      component.clear();
    } else {
      // The cast through uint8_t prevents sign extension: byte C3 becomes 00C3, not FFC3, where
      // char is signed.
      component.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
    }
  }
  // An empty path or one ending in a slash names no file.
  if (component.empty()) return nullptr;
  i_dir* directory = &root;
  std::unique_ptr<ri_dir> held;
  for (const std::u16string& name : components) {
    std::unique_ptr<ri_dir> next(directory->OpenDirectory(name.c_str()));
    if (!next) return nullptr;
    // Replacing `held` destroys the parent directory, so this must come after the child has been
    // opened from it. The caller's root is never held and never destroyed here.
    held = std::move(next);
    directory = held.get();
  }
  return directory->OpenFile(component.c_str(), false);
}

// Takes over the pointer; it must not be used afterwards. The request goes first because it needs
// the live object.
void ReleaseMountedDirectory(i_dir* root) {
  if (root == nullptr) return;
  uint32_t request[2] = {ControlCode('D', 'M', 'N', 'T'), 0};
  root->Control(request);
  delete root;
}

bool HasEtcIssue(const partition_info& partition) {
  i_dir* root = partition.mount();
  if (root == nullptr) return false;
  std::unique_ptr<ri_file> file(OpenRelativeFile(*root, "etc/issue"));
  const bool found = file != nullptr;
  // The file is closed before the root it was opened from is dismounted and deleted.
  file.reset();
  ReleaseMountedDirectory(root);
  return found;
}

Common::Error MakeFormattedError(uint64_t lineTag, uint32_t code, const std::u16string& templ,
                                 const std::u16string& argument) {
  Fdisk::FormatMessage message(templ);
  message << argument;
  return Common::Error(lineTag, code, message.c_str());
}

}  // namespace qir
