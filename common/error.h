#pragma once
// Error records shared by every layer: a pointer-sized value that holds one
// reference to a reference-counted, copy-on-write record. The same value is
// thrown, returned, chained, serialised and traced.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/line_tag.h"

namespace Common {

struct ErrorRecord;

// What a record can do, reached through a table stored in the record so that
// records of different layouts are handled alike.
struct ErrorKind {
  void (*Destroy)(ErrorRecord* rec);
  ErrorRecord* (*Clone)(const ErrorRecord* rec);
  void (*GetText)(std::u16string& out, const ErrorRecord* rec);
  uint64_t (*GetNumberParam)(const ErrorRecord* rec, const char* name);
  const char* (*GetStringParam)(const ErrorRecord* rec, const char* name);
  const char16_t* (*GetWideStringParam)(const ErrorRecord* rec, const char* name);
  const char* (*GetParamNames)(const ErrorRecord* rec);
};

// Record header. `text` and every further string field hold 0 (none), an
// offset below `size` (a copy inside the block) or the address of a text that
// lives as long as the process (a message-table text).
struct ErrorRecord {
  uint32_t refs;
  uint32_t code;
  ErrorRecord* reason;
  const ErrorKind* kind;
  uint64_t lineTag;
  uint32_t size;
  uintptr_t text;  // absent in plain and system records
};

extern const ErrorKind PlainErrorKind;
extern const ErrorKind WideTextErrorKind;
extern const ErrorKind NarrowTextErrorKind;
extern const ErrorKind SystemErrorKind;
extern const ErrorKind ParsedErrorKind;
extern const ErrorKind LibraryLoadErrorKind;
extern const ErrorKind SymbolLookupErrorKind;
extern const ErrorKind ReturnCodeErrorKind;
extern const ErrorKind TokenErrorKind;

// Header sizes of the record layouts on this build.
constexpr uint32_t kPlainRecordSize = static_cast<uint32_t>(offsetof(ErrorRecord, text));
constexpr uint32_t kTextRecordHeaderSize = static_cast<uint32_t>(sizeof(ErrorRecord));
constexpr uint32_t kLoadRecordHeaderSize = kTextRecordHeaderSize + 2 * sizeof(uintptr_t);
constexpr uint32_t kLookupRecordHeaderSize = kTextRecordHeaderSize + 3 * sizeof(uintptr_t);
constexpr uint32_t kReturnCodeRecordHeaderSize = kTextRecordHeaderSize + 8;

constexpr uint32_t kSystemErrorCode = 0xFFF1;
constexpr uint32_t kNoMemoryCode = 0xFFF2;
// The module id every record of this library answers for "$module".
extern const char* const kModuleId;

class Error {
 public:
  constexpr Error() noexcept : rec_(nullptr) {}
  // Plain record; code 0 gives the empty error.
  Error(uint64_t lineTag, uint32_t code) noexcept;
  // 8-bit text record.
  Error(uint64_t lineTag, uint32_t code, const char* text) noexcept;
  // UTF-16 text record; message-table texts are kept by address.
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept;
  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
  ~Error();
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;

  static Error ErrorA(uint64_t lineTag, uint32_t code, const char* text) noexcept {
    return Error(lineTag, code, text);
  }
  static Error ErrorW(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept {
    return Error(lineTag, code, text);
  }
  // The static out-of-memory record, with one more reference.
  static Error NoMemoryError() noexcept;
  // Takes ownership of one reference the caller holds on `rec`.
  static Error Adopt(ErrorRecord* rec) noexcept {
    Error e;
    e.rec_ = rec;
    return e;
  }
  static void Release(ErrorRecord* rec) noexcept;

  uint32_t Code() const noexcept { return rec_ ? rec_->code : 0; }
  uint16_t Facility() const noexcept { return static_cast<uint16_t>(Code() >> 16); }
  uint16_t CodeNumber() const noexcept { return static_cast<uint16_t>(Code() & 0xFFFF); }
  bool Empty() const noexcept { return rec_ == nullptr; }
  bool Failed() const noexcept { return rec_ != nullptr && rec_->code != 0; }
  uint64_t LineTag() const noexcept { return rec_ ? rec_->lineTag : 0; }
  Error Reason() const noexcept;
  std::u16string Text() const;
  uint64_t GetNumberParam(const char* name) const;
  const char* GetStringParam(const char* name) const;
  const char16_t* GetWideStringParam(const char* name) const;
  const char* GetParamNames() const;
  ErrorRecord* Record() const noexcept { return rec_; }

  // Makes `inner` the reason of this error (replacing any earlier reason).
  void SetReason(const Error& inner) noexcept;
  void SetSystemReasonAt(uint64_t lineTag, int errnoValue) noexcept;
  void SetSystemReason(int errnoValue) noexcept;

 private:
  ErrorRecord* rec_;
};

extern const Error NoError;

Error MakeReturnCodeError(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept;
// A record whose number parameter "token1" is `token` (a library's result).
Error MakeTokenError(uint64_t lineTag, uint32_t code, const char16_t* text, uint64_t token) noexcept;
// Reads errno first, then builds a plain error with the system reason.
Error ErrnoError(uint64_t lineTag, uint32_t code) noexcept;
Error MakeSystemError(uint64_t lineTag, int errnoValue) noexcept;
Error MakeLibraryLoadError(uint64_t lineTag, uint32_t code, const char16_t* text,
                           const char16_t* token, const char* dltoken) noexcept;
Error MakeSymbolLookupError(uint64_t lineTag, uint32_t code, const char16_t* text,
                            const char16_t* token, const char* subtoken,
                            const char* dltoken) noexcept;

// Byte sink of the serialised chain.
class Buffer {
 public:
  virtual bool Append(const void* bytes, uint32_t length) = 0;
  virtual void WriteAt(uint32_t offset, const void* bytes, uint32_t length) = 0;
  virtual uint32_t GetSize() const = 0;
  virtual ~Buffer() = default;
};

void WriteErrorChain(Buffer& out, const ErrorRecord* rec);
// The caller frees the result with delete[]; null with length 0 on failure.
uint8_t* SerializeErrorChain(const Error& error, uint32_t& length);
Error ParseErrorChain(const void* bytes, uint32_t length);

}  // namespace Common
