/*
 * Builds the error for a failed call of the local tree: an errno or a given code becomes a plain
 * file error, and when there is a path, that error is rebuilt as one heap block that carries the
 * paths too. The block begins like a text record, so its kinds reuse the wide-text handlers and
 * bring their own lookup only for 8-bit parameters and the list of names.
 */
#include "filecopy/posix/posix_error.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <string>

#include "common/file.h"

namespace {

// Layout: the text record's header, then the offsets of the two paths in
// the block (0 when absent), then the copies of the text and the paths.
constexpr uint32_t kPathFields = 2;
constexpr uint32_t kHeaderSize = Common::kTextRecordHeaderSize + kPathFields * sizeof(uintptr_t);

// The field is copied out bytewise, so the read needs no alignment and breaks no aliasing rule.
uintptr_t PathField(const Common::ErrorRecord* rec, unsigned index) {
  uintptr_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(rec) + Common::kTextRecordHeaderSize + index * sizeof(uintptr_t),
         sizeof v);
  return v;
}

// A field holds a distance from the record's own start, not an address. 0 can mean absent because
// the header lies there and no path can.
const char* PathAt(const Common::ErrorRecord* rec, unsigned index) {
  const uintptr_t v = PathField(rec, index);
  return v ? reinterpret_cast<const char*>(rec) + v : nullptr;
}

// A name that is not known gives null, as does a path whose field is 0.
const char* OnePathParam(const Common::ErrorRecord* rec, const char* name) {
  if (strcmp(name, "$module") == 0) return Common::kModuleId;
  return strcmp(name, "path") == 0 ? PathAt(rec, 0) : nullptr;
}
const char* TwoPathParam(const Common::ErrorRecord* rec, const char* name) {
  if (strcmp(name, "$module") == 0) return Common::kModuleId;
  if (strcmp(name, "path1") == 0) return PathAt(rec, 0);
  return strcmp(name, "path2") == 0 ? PathAt(rec, 1) : nullptr;
}
const char* OnePathNames(const Common::ErrorRecord*) { return "path,$module"; }
const char* TwoPathNames(const Common::ErrorRecord*) { return "path1,path2,$module"; }

// The entries are positional and must keep the order of the ErrorKind fields.
const Common::ErrorKind kOnePathKind = {
    Common::WideTextErrorKind.Destroy,          Common::WideTextErrorKind.Clone,
    Common::WideTextErrorKind.GetText,          Common::WideTextErrorKind.GetNumberParam,
    OnePathParam,                               Common::WideTextErrorKind.GetWideStringParam,
    OnePathNames};
const Common::ErrorKind kTwoPathKind = {
    Common::WideTextErrorKind.Destroy,          Common::WideTextErrorKind.Clone,
    Common::WideTextErrorKind.GetText,          Common::WideTextErrorKind.GetNumberParam,
    TwoPathParam,                               Common::WideTextErrorKind.GetWideStringParam,
    TwoPathNames};

// A lock conflict may be reported as EACCES, so a caller whose default is the lock error keeps it;
// for other callers EACCES means access denied.
uint32_t CodeFor(int err, uint32_t defaultCode) {
  switch (err) {
    case ENODEV:
    case EBUSY:
    case ENOMEDIUM: return Common::kErrNotReady;
    case EACCES:
    case ETXTBSY: return defaultCode == Common::kErrFileLock ? defaultCode : Common::kErrAccessDenied;
    case EEXIST: return Common::kErrFileExists;
    case ENOENT: return Common::kErrFileNotFound;
    case ENOMEM: return Common::kErrNoMemory;
    case EROFS: return Common::kErrReadOnly;
    case EOPNOTSUPP: return Common::kErrNotSupported;
    case ENOSPC: return Common::kErrDiskFull;
    default: return defaultCode;
  }
}

size_t Even(size_t n) { return (n + 1) & ~static_cast<size_t>(1); }

// With H for Even(kHeaderSize), the text "ab" (6 bytes), "/a" (3, padded to 4) and "/bc" (4) give
// H + 14 bytes: text at H, first path at H + 6, second at H + 10.
Common::Error WithPaths(const Common::Error& plain, const char* path, const char* path2) noexcept {
  std::u16string text;
  try {
    text = plain.Text();
  } catch (...) {
    return Common::Error::NoMemoryError();
  }
  const size_t textBytes = (text.size() + 1) * sizeof(char16_t);
  const size_t path1Bytes = strlen(path) + 1;
  const size_t path2Bytes = path2 ? strlen(path2) + 1 : 0;
  const size_t total = Even(kHeaderSize) + Even(textBytes) + Even(path1Bytes) + path2Bytes;
  // The record's size field has 32 bits; a larger block is given up and the error goes out without
  // its paths.
  if (total > 0xFFFFFFFFu) return plain;
  uint8_t* block = new (std::nothrow) uint8_t[total];
  if (!block) return Common::Error::NoMemoryError();
  memset(block, 0, total);
  auto* rec = reinterpret_cast<Common::ErrorRecord*>(block);
  rec->refs = 1;
  rec->code = plain.Code();
  rec->reason = nullptr;
  rec->kind = path2 ? &kTwoPathKind : &kOnePathKind;
  rec->lineTag = plain.LineTag();
  rec->size = static_cast<uint32_t>(total);
  size_t at = Even(kHeaderSize);
  memcpy(block + at, text.c_str(), textBytes);
  rec->text = at;
  at += Even(textBytes);
  const uintptr_t fields[kPathFields] = {at, path2 ? at + Even(path1Bytes) : 0};
  memcpy(block + at, path, path1Bytes);
  if (path2) memcpy(block + fields[1], path2, path2Bytes);
  memcpy(block + Common::kTextRecordHeaderSize, fields, sizeof fields);
  return Common::Error::Adopt(rec);
}

}  // namespace

Common::Error MakePosixError(uint64_t lineTag, uint32_t defaultCode, const char* path, const char* path2) noexcept {
  // Saved before anything else runs, since the allocations below may change errno.
  const int err = errno;
  const Common::Error plain = Common::FileError(lineTag, CodeFor(err, defaultCode));
  Common::Error error = path ? WithPaths(plain, path, path2) : plain;
  // Set last, on the final error, because WithPaths starts the new record with a null reason.
  error.SetSystemReason(err);
  return error;
}

Common::Error PosixPathError(uint64_t lineTag, uint32_t code, const char* path, const char* path2) noexcept {
  const Common::Error plain = Common::FileError(lineTag, code);
  return path ? WithPaths(plain, path, path2) : plain;
}
