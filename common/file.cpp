#include "common/file.h"

#include "common/message_table.h"

namespace Common {

namespace {

struct FileMessage {
  uint32_t code;
  uint32_t message;        // message-table entry, 0 when the table has none
  const char16_t* literal; // the text used when it has none
};

// Texts of the file-facility codes.
const FileMessage kFileMessages[] = {
    {kErrFileRead, 3485, nullptr},
    {kErrFileEnd, 3455, nullptr},
    {kErrFileWrite, 3527, nullptr},
    {kErrDiskFull, 3450, nullptr},
    {kErrFileSeek, 0, u"Error occurred while searching in the file."},
    {kErrNoMemory, 3481, nullptr},
    {kErrFileOpen, 3480, nullptr},
    {kErrFileDelete, 3490, nullptr},
    {kErrFileCreate, 3446, nullptr},
    {kErrFileCorrupted, 3445, nullptr},
    {kErrReadOnly, 3484, nullptr},
    {kErrNotSupported, 3524, nullptr},
    {kErrCanceled, 3438, nullptr},
    {kErrFileNotFound, 3476, nullptr},
    {kErrFileExists, 3432, nullptr},
};

}  // namespace

Error FileError(uint64_t lineTag, uint32_t code) noexcept {
  for (const FileMessage& m : kFileMessages)
    if (m.code == code) return Error(lineTag, code, m.message ? Msg(m.message) : m.literal);
  return Error(lineTag, code);
}

}  // namespace Common

void file_object::Control(void*) { SetNotSupported(COMMON_LINE_TAG); }

Common::Error file_object::TakeError() noexcept {
  Common::Error e = lastError_;
  lastError_ = Common::NoError;
  return e;
}

void file_object::SetError(const Common::Error& e) noexcept {
  if (!lastError_.Failed()) lastError_ = e;
}

void file_object::SetNotSupported(uint64_t lineTag) noexcept {
  if (!lastError_.Failed()) lastError_ = Common::FileError(lineTag, Common::kErrNotSupported);
}

uint64_t raccess_file::GetSize() {
  uint64_t here = Tell(0);
  uint64_t end = SeekEnd(0);
  Seek(here);
  return end;
}

void raccess_file::Unlock(uint64_t, uint64_t) { SetNotSupported(COMMON_LINE_TAG); }

void ri_file::LockShared(uint64_t, uint64_t, bool) { SetNotSupported(COMMON_LINE_TAG); }

void ro_file::LockExclusive(uint64_t, uint64_t, bool) { SetNotSupported(COMMON_LINE_TAG); }
