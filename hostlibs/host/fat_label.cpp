#include "hostlibs/host/fat_label.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "common/text.h"

namespace Host {

namespace {

constexpr size_t kLabelBytes = 11;
// What a FAT label may not hold besides control characters: the label is
// kept in the directory like a short name.
constexpr char16_t kForbidden[] = u"*?/\\|.,;:+=[]><\"";
// A first byte 0xE5 marks a deleted entry: the engine stores an "x" in the
// place of that character.
constexpr uint8_t kDeletedMark = 0xE5;

std::string Named(const std::u16string& character) {
  char code[16];
  uint32_t point = character[0];
  if (character.size() == 2) point = 0x10000 + ((point - 0xD800) << 10) + (character[1] - 0xDC00);
  std::snprintf(code, sizeof code, "U+%04" PRIX32, point);
  return Common::JsonString(Common::ToUtf8JoiningPairs(character)) + " (" + code + ")";
}

}  // namespace

bool IsFatIdentifier(const std::string& identifier) {
  return identifier == "FS_FAT16" || identifier == "FS_FAT32";
}

bool FatLabelAsStored(const std::string& label, bool upperCase, std::string& stored, std::string& why) {
  std::u16string text;
  const std::string quoted = Common::JsonString(label);
  if (!Common::Utf8ToUtf16(text, label)) {
    why = "--label " + quoted + " is not UTF-8 text";
    return false;
  }
  std::string bytes;
  std::u16string upper;
  for (size_t i = 0; i < text.size();) {
    const bool pair = text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                      text[i + 1] < 0xE000;
    const std::u16string character = text.substr(i, pair ? 2 : 1);
    i += character.size();
    if (character[0] < 0x20 || character[0] == 0x7F) {
      why = "--label " + quoted + ": the control character " + Named(character) + " cannot stand in a FAT label";
      return false;
    }
    if (character.size() == 1 && std::u16string(kForbidden).find(character[0]) != std::u16string::npos) {
      why = "--label " + quoted + ": " + Named(character) +
            " cannot stand in a FAT label (nor any of * ? / \\ | . , ; : + = [ ] > < \")";
      return false;
    }
    std::u16string up = character;
    if (upperCase) (void)Common::ToUpper(up);
    std::string oem;
    if (!Common::UnicodeToOemExactly(oem, up.data(), static_cast<uint32_t>(up.size())) || oem.empty()) {
      why = "--label " + quoted + ": " + Named(character) +
            " has no byte in the OEM code page, and a FAT label holds only characters of that page";
      return false;
    }
    bytes += oem;
    upper += up;
  }
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == kDeletedMark) {
    std::u16string first;
    (void)Common::OemToUnicode(first, bytes.data(), 1);
    bytes[0] = 'x';
    upper.replace(0, first.size(), u"x");
  }
  if (bytes.size() > kLabelBytes) {
    why = "--label " + quoted + " takes " + std::to_string(bytes.size()) + " bytes as FAT stores it (" +
          (upperCase ? "upper-cased, " : "") + "in the OEM code page); a FAT label holds at most " +
          std::to_string(kLabelBytes);
    return false;
  }
  // The volume reads the label back without the padding spaces.
  while (!upper.empty() && upper.back() == u' ') upper.pop_back();
  stored = Common::ToUtf8JoiningPairs(upper);
  return true;
}

}  // namespace Host
