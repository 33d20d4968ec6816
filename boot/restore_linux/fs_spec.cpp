#include "boot/restore_linux/fs_spec.h"

#include <vector>

#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "common/error.h"
#include "common/format_message.h"
#include "common/message_table.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kInvalidArguments = 0x1D0002;
constexpr uint32_t kInvalidArgumentsMessage = 3849;

struct DiskDirectory {
  const char* name;
  FSSpecHelper::Kind kind;
};

const DiskDirectory kDiskDirectories[] = {
    {"by-label", FSSpecHelper::DiskByLabel},
    {"by-uuid", FSSpecHelper::DiskByUuid},
    {"by-path", FSSpecHelper::DiskByPath},
    {"by-id", FSSpecHelper::DiskById},
};

[[noreturn]] void ThrowInvalidArguments(uint64_t lineTag) {
  Fdisk::FormatMessage message(Common::Msg(kInvalidArgumentsMessage));
  message << detail::WidenText("FSSpecHelper");
  const std::u16string text = message;
  throw Common::Error(lineTag, kInvalidArguments, text.c_str());
}

}  // namespace

FSSpecHelper::FSSpecHelper(const std::string& spec) : spec_(spec) { Parse(); }

const std::string& FSSpecHelper::GetUUID() const {
  if (kind_ != DiskByUuid && kind_ != Uuid) ThrowInvalidArguments(COMMON_LINE_TAG);
  return value_;
}

const std::string& FSSpecHelper::GetLabel() const {
  if (kind_ != DiskByLabel && kind_ != Label) ThrowInvalidArguments(COMMON_LINE_TAG);
  return value_;
}

void FSSpecHelper::Parse() {
  if (spec_.empty()) return;
  std::vector<std::string> pieces;
  if (spec_[0] == '/') {
    SplitText(spec_, '/', pieces);
    if (pieces.size() < 3 || pieces[1] != "dev") return;
    if (pieces[2] != "disk") {
      kind_ = DevicePath;
      return;
    }
    if (pieces.size() != 5) return;
    for (const DiskDirectory& row : kDiskDirectories) {
      if (pieces[3] == row.name) {
        kind_ = row.kind;
        value_ = pieces[4];
        return;
      }
    }
    return;
  }
  SplitText(spec_, '=', pieces);
  if (pieces.size() == 2 && pieces[0] == "LABEL") {
    kind_ = Label;
    value_ = pieces[1];
    return;
  }
  if (pieces.size() == 2 && pieces[0] == "UUID") {
    kind_ = Uuid;
    value_ = pieces[1];
    return;
  }
  const bool atMostOneEquals = pieces.size() <= 2;
  pieces.clear();
  SplitText(spec_, ':', pieces);
  if (pieces.size() == 2) {
    kind_ = HostPath;
    value_ = pieces[1];
  } else if (pieces.size() == 1 && atMostOneEquals) {
    kind_ = Name;
  }
}

}  // namespace RestoreAnywhere
