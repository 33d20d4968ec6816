#include "component/sectoria/sectoria_errors.h"

#include "common/message_table.h"

namespace DiskManagementEx {
namespace {

struct CodeText {
  uint32_t code;
  // Index in the message table, or 0 when the table does not hold the text.
  uint32_t message;
  const char16_t* text;
};

constexpr CodeText kTexts[] = {
    {SectoriaCodes::kReadFailed, 1386, u"Disk read error."},
    {SectoriaCodes::kWriteFailed, 1387, u"Disk write error."},
    {SectoriaCodes::kLockFailed, 3137, u"Failed to lock the object."},
    {SectoriaCodes::kWriteProtected, 0, u"The disk is write protected."},
    {SectoriaCodes::kUnsupportedObject, 0, u"Sectoria cannot work with the selected object."},
    {SectoriaCodes::kObjectNotFound, 1385, u"ZOAPI object cannot be found."},
    {SectoriaCodes::kInvalidParameters, 1400, u"Invalid parameters were specified."},
    {SectoriaCodes::kFillFailed, 0, u"Failed to fill the disk space with the specified pattern."},
    {SectoriaCodes::kSearchFailed, 0, u"Failed to perform the search."},
    {SectoriaCodes::kInvalidSearchParameter, 0, u"An invalid search parameter."},
    {SectoriaCodes::kCopyFailed, 0, u"Failed to perform the copy."},
};

}  // namespace

const char16_t* SectoriaText(uint32_t code) noexcept {
  for (const CodeText& entry : kTexts) {
    if (entry.code != code) continue;
    return entry.message != 0 ? Common::Msg(entry.message) : entry.text;
  }
  return u"";
}

Common::Error SectoriaError(uint64_t lineTag, uint32_t code) { return Common::Error(lineTag, code, SectoriaText(code)); }

}  // namespace DiskManagementEx
