/*
 * Supplies the default behaviour of the file and directory bases and builds the errors they
 * record. An optional operation that a concrete class does not override ends here: it records
 * 0x4000E, and where it has results it answers null, zero or an empty string. File defaults keep
 * the first error recorded, while directory defaults overwrite it. A caller therefore has to look
 * at the last error to tell an unsupported call from a real zero or null.
 */
#include "common/file.h"

#include "common/message_table.h"

namespace Common {

namespace {

// Each row fills exactly one of `message` and `literal`; a row with neither would hand a null text
// to Error.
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
    {kErrFileRename, 3491, nullptr},
    {kErrFileCreate, 3446, nullptr},
    {kErrNotReady, 0, u"The drive is not ready."},
    {kErrFileCorrupted, 3445, nullptr},
    {kErrReadOnly, 3484, nullptr},
    {kErrNotSupported, 3524, nullptr},
    {kErrCanceled, 3438, nullptr},
    {kErrFileNotFound, 3476, nullptr},
    {kErrFileExists, 3432, nullptr},
    {kErrFileLock, 7815, nullptr},
    {kErrBackup, 7816, nullptr},
    {kErrAccessDenied, 7756, nullptr},
};

}  // namespace

// Scans the table in order. 0x40002 gets message 3455, 0x40005 has entry 0 and so gets its
// literal, and a code without a row still yields an error, only without text.
Error FileError(uint64_t lineTag, uint32_t code) noexcept {
  for (const FileMessage& m : kFileMessages)
    if (m.code == code) return Error(lineTag, code, m.message ? Msg(m.message) : m.literal);
  return Error(lineTag, code);
}

}  // namespace Common

void file_object::Control(void*) { SetNotSupported(COMMON_LINE_TAG); }

// Clearing the member re-arms SetError, which ignores new errors while a failed one is held.
Common::Error file_object::TakeError() noexcept {
  Common::Error e = lastError_;
  lastError_ = Common::NoError;
  return e;
}

void file_object::SetError(const Common::Error& e) noexcept {
  if (!lastError_.Failed()) lastError_ = e;
}

// Testing first also avoids building a record that would be dropped.
void file_object::SetNotSupported(uint64_t lineTag) noexcept {
  if (!lastError_.Failed()) lastError_ = Common::FileError(lineTag, Common::kErrNotSupported);
}

// The position must be read before SeekEnd moves it. At position 100 of a 4096-byte file, `here`
// is 100, `end` is 4096, and the last Seek returns to 100.
uint64_t raccess_file::GetSize() {
  uint64_t here = Tell(0);
  uint64_t end = SeekEnd(0);
  Seek(here);
  return end;
}

void raccess_file::Unlock(uint64_t, uint64_t) { SetNotSupported(COMMON_LINE_TAG); }

void ri_file::LockShared(uint64_t, uint64_t, bool) { SetNotSupported(COMMON_LINE_TAG); }

void ro_file::LockExclusive(uint64_t, uint64_t, bool) { SetNotSupported(COMMON_LINE_TAG); }

// An earlier failure is lost here, unlike in SetNotSupported, so a caller that needs it must take
// it first.
void i_dir::RecordNotSupported(uint64_t lineTag) noexcept {
  ReplaceError(Common::FileError(lineTag, Common::kErrNotSupported));
}

ri_dir* i_dir::OpenSpecialDirectory(int32_t) {
  RecordNotSupported(COMMON_LINE_TAG);
  return nullptr;
}

void i_dir::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  total = free = available = 0;
  RecordNotSupported(COMMON_LINE_TAG);
}

// The terminator needs room for one character; with size 0 the buffer stays untouched.
void i_dir::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = 0;
  RecordNotSupported(COMMON_LINE_TAG);
}

void i_dir::Control(void*) { RecordNotSupported(COMMON_LINE_TAG); }

void i_dir::EnableNotification(notification*) { RecordNotSupported(COMMON_LINE_TAG); }

void i_dir::RearmNotification() { RecordNotSupported(COMMON_LINE_TAG); }
std::pair<ri_dir*, void*> i_dir::DuplicateWith(companion_maker* maker, uint32_t) {
  ri_dir* here = OpenDirectory(u".");
  // HasError also sees an error recorded before this call, and then no companion is made.
  if (HasError() || maker == nullptr) return {here, nullptr};
  void* companion = maker->MakeCompanion();
  if (companion == nullptr) {
    delete here;
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return {nullptr, nullptr};
  }
  return {here, companion};
}

std::pair<ri_dir*, file_identifier*> i_dir::LocateEntry(const file_identifier* id) {
  ri_dir* here = OpenDirectory(u".");
  // Without an identifier the directory alone is the answer.
  if (here == nullptr || id == nullptr) return {here, nullptr};
  // The copy lets the result outlive the caller's `id`.
  file_identifier* copy = id->Clone();
  if (copy == nullptr) {
    // Nothing half-made leaves: the directory just opened goes too.
    delete here;
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
    return {nullptr, nullptr};
  }
  return {here, copy};
}

// o_dir and i_dir share only the virtual file_object base, so each has its own helper, and in a
// rio_dir both write the same last error.
void o_dir::RecordNotSupported(uint64_t lineTag) noexcept {
  ReplaceError(Common::FileError(lineTag, Common::kErrNotSupported));
}

void o_dir::CreateHardLink(const char16_t*, const char16_t*) { RecordNotSupported(COMMON_LINE_TAG); }
void o_dir::CreateSymlink(const char16_t*, const char16_t*, uint32_t, uint32_t) {
  RecordNotSupported(COMMON_LINE_TAG);
}
void o_dir::SetAttributes(const char16_t*, const void*) { RecordNotSupported(COMMON_LINE_TAG); }
void o_dir::SetFileAttributes(const char16_t*, uint32_t) { RecordNotSupported(COMMON_LINE_TAG); }
void o_dir::SetPermissions(const char16_t*, uint32_t) { RecordNotSupported(COMMON_LINE_TAG); }
void o_dir::SetOwner(const char16_t*, uint32_t, uint32_t) { RecordNotSupported(COMMON_LINE_TAG); }
void o_dir::CreateNode(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  RecordNotSupported(COMMON_LINE_TAG);
}
void o_dir::Control(void*) { RecordNotSupported(COMMON_LINE_TAG); }

ri_dir* ri_dir::OpenSpecialDirectory(int32_t) {
  RecordNotSupported(COMMON_LINE_TAG);
  return nullptr;
}

rio_dir* rio_dir::Duplicate() { return OpenDirectory(u"."); }

rio_dir* rio_dir::OpenSpecialDirectory(int32_t) {
  // The name is inherited from both sides, so it must be qualified to compile.
  i_dir::RecordNotSupported(COMMON_LINE_TAG);
  return nullptr;
}

// Both bases override Control of the shared virtual base, so this class needs an override of its
// own.
void rio_dir::Control(void*) { i_dir::RecordNotSupported(COMMON_LINE_TAG); }

ro_dir* rio_dir::OpenDirectoryPath(const char16_t* path) {
  // The walk advances the pointer it is given, so it gets a local one; passing its address also
  // selects the other overload.
  const char16_t* rest = path;
  return OpenDirectoryPath(&rest);
}
