/*
 * Keeps errors as reference-counted records, each one block of bytes with a header, its copied
 * texts behind it and a pointer to a table of functions that know its layout. An Error is a handle
 * on one record, and records chain through `reason`, each holding one reference on the next. The
 * constructors and Make functions build records, SetReason links them, and Release takes a chain
 * apart. WriteErrorChain flattens a chain to bytes by asking each record's kind for its
 * parameters; ParseErrorChain rebuilds it with ParsedErrorKind records. When memory runs out, a
 * static record stands in, so making an error does not itself throw.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/message_table.h"
#include "common/text.h"

namespace Common {

const char* const kModuleId = "CorvaneEx_glx_163";
const Error NoError;

namespace {

// The record used when no record can be allocated. Its one reference is never
// given back, so it is never freed.
ErrorRecord g_noMemory = {1, kNoMemoryCode, nullptr, &PlainErrorKind, 0, kPlainRecordSize, 0};

// Relaxed order is enough, since whoever adds a reference already reaches the record through an
// existing one. Null is accepted because an empty Error has no record.
void AddRef(ErrorRecord* rec) noexcept {
  if (rec) __atomic_add_fetch(&rec->refs, 1, __ATOMIC_RELAXED);
}

// Returns the count left. Acquire-release lets the thread that reaches 0 see what other threads
// wrote before they let go, so it may destroy the record.
uint32_t DropRef(ErrorRecord* rec) noexcept {
  return __atomic_sub_fetch(&rec->refs, 1, __ATOMIC_ACQ_REL);
}

uint8_t* AllocBytes(size_t n) noexcept { return new (std::nothrow) uint8_t[n]; }

// Treats the words from `text` onwards as an array: index 0 is the text, and later indexes mean
// what the record's kind says. There is no bounds check, so the index must fit the header size the
// record was built with.
uintptr_t* Field(ErrorRecord* rec, unsigned index) {
  return reinterpret_cast<uintptr_t*>(reinterpret_cast<uint8_t*>(rec) + offsetof(ErrorRecord, text)) + index;
}
uintptr_t FieldValue(const ErrorRecord* rec, unsigned index) {
  return Field(const_cast<ErrorRecord*>(rec), index)[0];
}

// Resolves a string field: 0 = none, below `size` = offset inside the block,
// anything else = the address of a process-lifetime text.
const void* FieldText(const ErrorRecord* rec, uintptr_t v) {
  // The header lies at the start of the block, so no stored text can have offset 0, which leaves 0
  // free to mean none.
  if (v == 0) return nullptr;
  if (v < rec->size) return reinterpret_cast<const uint8_t*>(rec) + v;
  return reinterpret_cast<const void*>(v);
}

size_t WideLen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

void WidenBytes(std::u16string& out, const char* s) {
  out.clear();
  if (!s) return;
  // The step through uint8_t stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Bytes are
  // widened singly, not decoded as UTF-8.
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(*s)));
}

// Null matches nothing, not even another null.
bool SameName(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// One string to store in a record: wide or narrow.
struct StoredText {
  const void* p;
  bool wide;
  // Size in bytes with the terminator, 0 for a null text: "ab" takes 3 narrow and 6 wide.
  size_t Bytes() const {
    if (!p) return 0;
    if (wide) return (WideLen(static_cast<const char16_t*>(p)) + 1) * 2;
    return std::strlen(static_cast<const char*>(p)) + 1;
  }
};

// Builds a record whose header has `fields` string fields after the common
// header; texts are kept by address when they are message-table texts and
// copied behind the header otherwise.
ErrorRecord* BuildRecord(uint64_t lineTag, uint32_t code, const ErrorKind* kind,
                         uint32_t headerSize, const StoredText* texts, unsigned fields) noexcept {
  // First pass: the size of the block. It must skip and round exactly as the copying pass below
  // does, or that pass would write past the end.
  size_t total = headerSize;
  for (unsigned i = 0; i < fields; ++i) {
    if (texts[i].p && !IsMessageText(texts[i].p)) {
      total += texts[i].Bytes();
      // Rounded up to even, so that a wide text after a narrow one of odd length is still aligned.
      total = (total + 1) & ~static_cast<size_t>(1);
    }
  }
  // `size` in the header has 32 bits.
  if (total > 0xFFFFFFFFu) return nullptr;
  uint8_t* block = AllocBytes(total);
  if (!block) return nullptr;
  std::memset(block, 0, headerSize);
  ErrorRecord* rec = reinterpret_cast<ErrorRecord*>(block);
  rec->refs = 1;
  rec->code = code;
  rec->reason = nullptr;
  rec->kind = kind;
  rec->lineTag = lineTag;
  // FieldText compares against this to tell offsets from addresses, so it has to cover the copied
  // texts too.
  rec->size = static_cast<uint32_t>(total);
  size_t at = headerSize;
  for (unsigned i = 0; i < fields; ++i) {
    uintptr_t v = 0;
    if (texts[i].p) {
      if (IsMessageText(texts[i].p)) {
        v = reinterpret_cast<uintptr_t>(texts[i].p);
      } else {
        size_t n = texts[i].Bytes();
        std::memcpy(block + at, texts[i].p, n);
        // An offset, not a pointer, so that CloneBlock can copy the block as it is and the copy's
        // fields refer to its own texts.
        v = at;
        // From 48, a text of 5 bytes moves on to 54, and so does one of 6.
        at = (at + n + 1) & ~static_cast<size_t>(1);
      }
    }
    *Field(rec, i) = v;
  }
  return rec;
}

// --- kind functions -------------------------------------------------------

void DestroyBytes(ErrorRecord* rec) { delete[] reinterpret_cast<uint8_t*>(rec); }

// The copy starts with one reference and no reason. Keeping the copied reason pointer would let
// two records give back the same single reference.
ErrorRecord* CloneSized(const ErrorRecord* rec, size_t size) {
  uint8_t* block = AllocBytes(size);
  if (!block) return nullptr;
  std::memcpy(block, rec, size);
  ErrorRecord* copy = reinterpret_cast<ErrorRecord*>(block);
  copy->refs = 1;
  copy->reason = nullptr;
  return copy;
}
ErrorRecord* CloneBlock(const ErrorRecord* rec) { return CloneSized(rec, rec->size); }
// A system record holds its errno value in `size`, so CloneBlock would copy that many bytes: 2 for
// ENOENT. The fixed size is used instead.
ErrorRecord* CloneSystem(const ErrorRecord* rec) { return CloneSized(rec, kPlainRecordSize); }

void NoText(std::u16string& out, const ErrorRecord*) { out.clear(); }
void WideText(std::u16string& out, const ErrorRecord* rec) {
  const char16_t* t = static_cast<const char16_t*>(FieldText(rec, rec->text));
  if (t) out.assign(t); else out.clear();
}
void NarrowText(std::u16string& out, const ErrorRecord* rec) {
  WidenBytes(out, static_cast<const char*>(FieldText(rec, rec->text)));
}
void SystemText(std::u16string& out, const ErrorRecord* rec) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text and may leave `buf` untouched;
  // hence `s` is read, not `buf`.
  const char* s = strerror_r(static_cast<int>(rec->size), buf, sizeof buf);
  WidenBytes(out, s);
}

uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }
uint64_t SystemNumber(const ErrorRecord* rec, const char* name) {
  // Sign-extended through int64_t, so -5 comes out as 0xFFFFFFFFFFFFFFFB and still reads as -5
  // when taken as signed.
  return SameName(name, "code") ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rec->size))) : 0;
}
uint64_t ReturnCodeNumber(const ErrorRecord* rec, const char* name) {
  if (!SameName(name, "IsReturnCode")) return 0;
  uint64_t v;
  // Word 1 holds a number here, not a text, so it bypasses FieldText.
  std::memcpy(&v, Field(const_cast<ErrorRecord*>(rec), 1), sizeof v);
  return v;
}

const char* ModuleOnly(const ErrorRecord*, const char* name) {
  return SameName(name, "$module") ? kModuleId : nullptr;
}
const char* LoadString(const ErrorRecord* rec, const char* name) {
  // The index follows the order of the array given to BuildRecord in MakeLibraryLoadError: text,
  // token, dltoken.
  if (SameName(name, "dltoken")) return static_cast<const char*>(FieldText(rec, FieldValue(rec, 2)));
  return ModuleOnly(rec, name);
}
const char* LookupString(const ErrorRecord* rec, const char* name) {
  // Here subtoken takes index 2 and moves dltoken to 3, as in MakeSymbolLookupError.
  if (SameName(name, "subtoken")) return static_cast<const char*>(FieldText(rec, FieldValue(rec, 2)));
  if (SameName(name, "dltoken")) return static_cast<const char*>(FieldText(rec, FieldValue(rec, 3)));
  return ModuleOnly(rec, name);
}

const char16_t* NoWide(const ErrorRecord*, const char*) { return nullptr; }
const char16_t* TokenWide(const ErrorRecord* rec, const char* name) {
  if (SameName(name, "token")) return static_cast<const char16_t*>(FieldText(rec, FieldValue(rec, 1)));
  return nullptr;
}

// These lists drive WriteErrorChain, which splits them at the commas and asks the getters for each
// name. A parameter left out of its kind's list is not written.
const char* NamesModule(const ErrorRecord*) { return "$module"; }
const char* NamesSystem(const ErrorRecord*) { return "code,$module"; }
const char* NamesLoad(const ErrorRecord*) { return "token,dltoken,$module"; }
const char* NamesLookup(const ErrorRecord*) { return "token,subtoken,dltoken,$module"; }
const char* NamesReturnCode(const ErrorRecord*) { return "IsReturnCode,$module"; }

uint64_t TokenNumber(const ErrorRecord* rec, const char* name) {
  if (!SameName(name, "token1")) return 0;
  uint64_t v;
  std::memcpy(&v, Field(const_cast<ErrorRecord*>(rec), 1), sizeof v);
  return v;
}
const char* NamesToken(const ErrorRecord*) { return "token1,$module"; }

// Parsed records: after the header, u32 offset of the name list, then one u32
// per parameter with the offset of its type byte.
constexpr uint32_t kParsedNamesAt = kTextRecordHeaderSize;
// An entry's place in this table is its name's place in the list, which is how FindParam gets from
// a name to a value.
constexpr uint32_t kParsedOffsetsAt = kTextRecordHeaderSize + 4;

uint32_t ReadU32(const ErrorRecord* rec, uint32_t at) {
  uint32_t v;
  // Host byte order, matching the offsets BuildParsed stores with WriteAt; these words stay in
  // memory and are not the transported form.
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(rec) + at, 4);
  return v;
}

// Walks the comma-joined names and returns the address of the matching parameter's type byte, or
// null. In "code,$module", "$module" is entry 1, so its offset is read at kParsedOffsetsAt + 4.
// When a name occurs twice, the first one wins.
const uint8_t* FindParam(const ErrorRecord* rec, const char* name) {
  if (!name) return nullptr;
  const char* names = reinterpret_cast<const char*>(rec) + ReadU32(rec, kParsedNamesAt);
  if (!*names) return nullptr;
  size_t wanted = std::strlen(name);
  uint32_t i = 0;
  const char* p = names;
  for (;;) {
    const char* end = p;
    while (*end && *end != ',') ++end;
    if (end == p) return nullptr;
    // The lengths are compared first, so a name that only begins like the wanted one does not
    // match.
    if (static_cast<size_t>(end - p) == wanted && std::memcmp(p, name, wanted) == 0)
      return reinterpret_cast<const uint8_t*>(rec) + ReadU32(rec, kParsedOffsetsAt + 4 * i);
    if (!*end) return nullptr;
    p = end + 1;
    ++i;
  }
}

uint64_t ParsedNumber(const ErrorRecord* rec, const char* name) {
  const uint8_t* v = FindParam(rec, name);
  // A parameter of another type counts as absent, so 0 can mean missing, not a number, or a real
  // 0.
  if (!v || *v != 'N') return 0;
  uint64_t n;
  // Copied out because the value follows a one-byte type and may be unaligned.
  std::memcpy(&n, v + 1, 8);
  return n;
}
const char* ParsedString(const ErrorRecord* rec, const char* name) {
  const uint8_t* v = FindParam(rec, name);
  // The result points into the record and lasts only as long as the record does.
  return (v && *v == 'A') ? reinterpret_cast<const char*>(v + 1) : nullptr;
}
const char16_t* ParsedWide(const ErrorRecord* rec, const char* name) {
  const uint8_t* v = FindParam(rec, name);
  // BuildParsed puts the type byte at an odd offset for 'W', which makes v + 1 even and fit for
  // char16_t.
  return (v && *v == 'W') ? reinterpret_cast<const char16_t*>(v + 1) : nullptr;
}
const char* ParsedNames(const ErrorRecord* rec) {
  return reinterpret_cast<const char*>(rec) + ReadU32(rec, kParsedNamesAt);
}

// --- byte buffers ---------------------------------------------------------

class DynamicBuffer : public Buffer {
 public:
  DynamicBuffer() = default;
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;
  ~DynamicBuffer() override { delete[] data_; }

  // On failure the whole content is dropped, not just the new part. The caller must stop at the
  // first false, since a later Append would start again from an empty buffer.
  bool Append(const void* bytes, uint32_t length) override {
    if (!bytes) length = 0;
    // Summed in 64 bits; once this passes, the 32-bit sums below cannot wrap.
    if (static_cast<uint64_t>(size_) + length > 0xFFFFFFFFu) return Fail();
    if (size_ + length > capacity_) {
      uint64_t grown = static_cast<uint64_t>(capacity_) + capacity_ / 2;
      uint64_t want = size_ + length;
      // Grows by half or to the needed size, whichever is larger: capacity 100 holding 90 and
      // taking 20 more grows to 150, not 110. An empty buffer gets just what it needs.
      uint64_t cap = want > grown ? want : grown;
      if (cap > 0xFFFFFFFFu) cap = 0xFFFFFFFFu;
      uint8_t* block = AllocBytes(static_cast<size_t>(cap));
      if (!block) return Fail();
      if (size_) std::memcpy(block, data_, size_);
      delete[] data_;
      data_ = block;
      capacity_ = static_cast<uint32_t>(cap);
    }
    if (length) std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
  }
  // Overwrites bytes already appended, for values known only later. It never extends the buffer,
  // and a range reaching past the end is ignored; the subtraction form keeps offset + length from
  // wrapping.
  void WriteAt(uint32_t offset, const void* bytes, uint32_t length) override {
    if (offset <= size_ && length <= size_ - offset) std::memcpy(data_ + offset, bytes, length);
  }
  uint32_t GetSize() const override { return size_; }
  // Hands the block to the caller, who must free it with delete[]. Null when nothing was appended
  // or an Append failed.
  uint8_t* Release() {
    uint8_t* d = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return d;
  }

 private:
  bool Fail() {
    delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return false;
  }
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

bool AppendU32(Buffer& b, uint32_t v) {
  uint8_t x[4];
  // The transported form is little-endian whatever the host; LoadU32 and LoadU64 undo it.
  for (int i = 0; i < 4; ++i) x[i] = static_cast<uint8_t>(v >> (8 * i));
  return b.Append(x, 4);
}
bool AppendU64(Buffer& b, uint64_t v) {
  uint8_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(v >> (8 * i));
  return b.Append(x, 8);
}
bool AppendCString(Buffer& b, const char* s) {
  return b.Append(s, static_cast<uint32_t>(std::strlen(s) + 1));
}
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}

}  // namespace

// Column order: destroy, clone, text, number, narrow string, wide string, parameter names. A kind
// has to suit the header layout its records are built with, since its functions read words by
// index without checking.
const ErrorKind PlainErrorKind = {DestroyBytes, CloneBlock, NoText, NoNumber, ModuleOnly, NoWide, NamesModule};
const ErrorKind WideTextErrorKind = {DestroyBytes, CloneBlock, WideText, NoNumber, ModuleOnly, NoWide, NamesModule};
const ErrorKind NarrowTextErrorKind = {DestroyBytes, CloneBlock, NarrowText, NoNumber, ModuleOnly, NoWide, NamesModule};
// The only kind with its own clone, because of the errno value kept in `size`.
const ErrorKind SystemErrorKind = {DestroyBytes, CloneSystem, SystemText, SystemNumber, ModuleOnly, NoWide, NamesSystem};
const ErrorKind ParsedErrorKind = {DestroyBytes, CloneBlock, WideText, ParsedNumber, ParsedString, ParsedWide, ParsedNames};
const ErrorKind LibraryLoadErrorKind = {DestroyBytes, CloneBlock, WideText, NoNumber, LoadString, TokenWide, NamesLoad};
const ErrorKind SymbolLookupErrorKind = {DestroyBytes, CloneBlock, WideText, NoNumber, LookupString, TokenWide, NamesLookup};
const ErrorKind ReturnCodeErrorKind = {DestroyBytes, CloneBlock, WideText, ReturnCodeNumber, ModuleOnly, NoWide, NamesReturnCode};
const ErrorKind TokenErrorKind = {DestroyBytes, CloneBlock, WideText, TokenNumber, ModuleOnly, NoWide, NamesToken};

// --- Error ----------------------------------------------------------------

Error Error::NoMemoryError() noexcept {
  // The handle returned will give back a reference when it goes, so one is added for it even
  // though the record is static.
  AddRef(&g_noMemory);
  return Adopt(&g_noMemory);
}

static ErrorRecord* OrNoMemory(ErrorRecord* rec) noexcept {
  if (rec) return rec;
  AddRef(&g_noMemory);
  return &g_noMemory;
}

Error::Error(uint64_t lineTag, uint32_t code) noexcept : rec_(nullptr) {
  // Code 0 means no error, so the handle stays without a record.
  if (code == 0) return;
  uint8_t* block = AllocBytes(kPlainRecordSize);
  ErrorRecord* rec = reinterpret_cast<ErrorRecord*>(block);
  if (rec) {
    // The block is not zeroed, so each common header field is set here.
    rec->refs = 1;
    rec->code = code;
    rec->reason = nullptr;
    rec->kind = &PlainErrorKind;
    rec->lineTag = lineTag;
    rec->size = kPlainRecordSize;
  }
  rec_ = OrNoMemory(rec);
}

Error::Error(uint64_t lineTag, uint32_t code, const char* text) noexcept : rec_(nullptr) {
  if (code == 0) return;
  // A null text leaves the field 0, and Text() then gives an empty string.
  StoredText t{text, false};
  rec_ = OrNoMemory(BuildRecord(lineTag, code, &NarrowTextErrorKind, kTextRecordHeaderSize, &t, 1));
}

Error::Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept : rec_(nullptr) {
  if (code == 0) return;
  StoredText t{text, true};
  rec_ = OrNoMemory(BuildRecord(lineTag, code, &WideTextErrorKind, kTextRecordHeaderSize, &t, 1));
}

Error::Error(const Error& other) noexcept : rec_(other.rec_) { AddRef(rec_); }

Error::~Error() { Release(rec_); }

Error& Error::operator=(const Error& other) noexcept {
  ErrorRecord* incoming = other.rec_;
  // Added before the old record is released: on self-assignment the count would otherwise reach 0
  // and free the record about to be kept.
  AddRef(incoming);
  Release(rec_);
  rec_ = incoming;
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    Release(rec_);
    rec_ = other.rec_;
    other.rec_ = nullptr;
  }
  return *this;
}

void Error::Release(ErrorRecord* rec) noexcept {
  // Iterative, so long chains cost no stack.
  while (rec) {
    // A record still held elsewhere keeps its own reference on the rest of the chain, so the walk
    // ends here.
    if (DropRef(rec) != 0) return;
    // Read before Destroy frees the block. Destroy does not touch the reason, so the loop takes
    // over the reference the record held on it.
    ErrorRecord* reason = rec->reason;
    // This record is static storage and must not reach delete[].
    if (rec == &g_noMemory) return;
    rec->kind->Destroy(rec);
    rec = reason;
  }
}

Error Error::Reason() const noexcept {
  if (!rec_ || !rec_->reason) return Error();
  // The new handle needs its own reference; the chain keeps the one it has.
  AddRef(rec_->reason);
  return Adopt(rec_->reason);
}

std::u16string Error::Text() const {
  std::u16string out;
  if (rec_) rec_->kind->GetText(out, rec_);
  return out;
}

uint64_t Error::GetNumberParam(const char* name) const {
  return rec_ ? rec_->kind->GetNumberParam(rec_, name) : 0;
}
const char* Error::GetStringParam(const char* name) const {
  return rec_ ? rec_->kind->GetStringParam(rec_, name) : nullptr;
}
const char16_t* Error::GetWideStringParam(const char* name) const {
  return rec_ ? rec_->kind->GetWideStringParam(rec_, name) : nullptr;
}
const char* Error::GetParamNames() const { return rec_ ? rec_->kind->GetParamNames(rec_) : ""; }

void Error::SetReason(const Error& inner) noexcept {
  ErrorRecord* in = inner.rec_;
  // Taken before the count is tested below. When an error is made its own reason, the count is
  // then at least 2, so the copying path is taken and the record does not end up pointing at
  // itself.
  AddRef(in);
  // With no error to explain, the reason itself becomes the error.
  if (!rec_) {
    rec_ = in;
    return;
  }
  // A count of 1 means no other handle or chain sees this record, so it can be changed in place.
  // The no-memory record is excluded at any count, since unrelated errors share it.
  if (__atomic_load_n(&rec_->refs, __ATOMIC_ACQUIRE) == 1 && rec_ != &g_noMemory) {
    ErrorRecord* old = rec_->reason;
    rec_->reason = in;
    Release(old);
    return;
  }
  // Shared: change a copy, everyone else keeps seeing the old record.
  ErrorRecord* copy = rec_->kind->Clone(rec_);
  // Without memory for the copy, the error stays as it was and the new reason is dropped.
  if (!copy) {
    Release(in);
    return;
  }
  // Clone left this null, so there is no earlier reason to release; the old record keeps its own.
  copy->reason = in;
  Release(rec_);
  rec_ = copy;
}

// Fills the header by hand instead of using BuildRecord, which would put the block's length in
// `size`.
Error MakeSystemError(uint64_t lineTag, int errnoValue) noexcept {
  uint8_t* block = AllocBytes(kPlainRecordSize);
  if (!block) return Error::NoMemoryError();
  ErrorRecord* rec = reinterpret_cast<ErrorRecord*>(block);
  rec->refs = 1;
  rec->code = kSystemErrorCode;
  rec->reason = nullptr;
  rec->kind = &SystemErrorKind;
  rec->lineTag = lineTag;
  rec->size = static_cast<uint32_t>(errnoValue);  // the errno value lives in the size word
  return Error::Adopt(rec);
}

void Error::SetSystemReasonAt(uint64_t lineTag, int errnoValue) noexcept {
  SetReason(MakeSystemError(lineTag, errnoValue));
}

void Error::SetSystemReason(int errnoValue) noexcept {
  // The line tag macro is expanded here, not at the caller; SetSystemReasonAt takes the caller's
  // own tag.
  SetSystemReasonAt(COMMON_LINE_TAG, errnoValue);
}

Error ErrnoError(uint64_t lineTag, uint32_t code) noexcept {
  // Saved first, because the allocation in the constructor may change errno. With code 0 the outer
  // error is empty, and the result is the system record itself.
  int saved = errno;
  Error e(lineTag, code);
  e.SetSystemReasonAt(lineTag, saved);
  return e;
}

Error MakeReturnCodeError(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept {
  if (code == 0) return NoError;
  StoredText t{text, true};
  ErrorRecord* rec = BuildRecord(lineTag, code, &ReturnCodeErrorKind, kReturnCodeRecordHeaderSize, &t, 1);
  if (!rec) return Error::NoMemoryError();
  uint64_t one = 1;
  // BuildRecord filled only the text; word 1 was zeroed with the header and now gets the value
  // that ReturnCodeNumber reads.
  std::memcpy(Field(rec, 1), &one, sizeof one);
  return Error::Adopt(rec);
}

Error MakeTokenError(uint64_t lineTag, uint32_t code, const char16_t* text, uint64_t token) noexcept {
  if (code == 0) return NoError;
  StoredText t{text, true};
  ErrorRecord* rec = BuildRecord(lineTag, code, &TokenErrorKind, kReturnCodeRecordHeaderSize, &t, 1);
  if (!rec) return Error::NoMemoryError();
  // Same header layout as a return-code record, a text and then a 64-bit number, read back by
  // TokenNumber.
  std::memcpy(Field(rec, 1), &token, sizeof token);
  return Error::Adopt(rec);
}

Error MakeLibraryLoadError(uint64_t lineTag, uint32_t code, const char16_t* text,
                           const char16_t* token, const char* dltoken) noexcept {
  if (code == 0) return NoError;
  StoredText t[3] = {{text, true}, {token, true}, {dltoken, false}};
  ErrorRecord* rec = BuildRecord(lineTag, code, &LibraryLoadErrorKind, kLoadRecordHeaderSize, t, 3);
  return rec ? Error::Adopt(rec) : Error::NoMemoryError();
}

Error MakeSymbolLookupError(uint64_t lineTag, uint32_t code, const char16_t* text,
                            const char16_t* token, const char* subtoken,
                            const char* dltoken) noexcept {
  if (code == 0) return NoError;
  // The getters depend on this order: token is read as word 1, subtoken as 2 and dltoken as 3.
  StoredText t[4] = {{text, true}, {token, true}, {subtoken, false}, {dltoken, false}};
  ErrorRecord* rec = BuildRecord(lineTag, code, &SymbolLookupErrorKind, kLookupRecordHeaderSize, t, 4);
  return rec ? Error::Adopt(rec) : Error::NoMemoryError();
}

// --- transport ------------------------------------------------------------

void WriteErrorChain(Buffer& out, const ErrorRecord* rec) {
  // The stream is this version byte, then for each record: code (4 bytes), line tag (8), UTF-8
  // text with its NUL, the parameters as name, NUL, type byte and value, and a zero byte. There is
  // no record count; the chain ends with the input.
  const uint8_t version = 0x01;
  if (!out.Append(&version, 1)) return;
  for (; rec; rec = rec->reason) {
    if (!AppendU32(out, rec->code) || !AppendU64(out, rec->lineTag)) return;
    std::u16string text;
    rec->kind->GetText(text, rec);
    std::string utf8;
    Utf16ToUtf8(utf8, text);
    if (!AppendCString(out, utf8.c_str())) return;
    std::string names = rec->kind->GetParamNames(rec) ? rec->kind->GetParamNames(rec) : "";
    size_t pos = 0;
    // For "a,b" this takes "a" at 0 and "b" at 2, then stops at 4.
    while (pos <= names.size()) {
      size_t comma = names.find(',', pos);
      if (comma == std::string::npos) comma = names.size();
      std::string name = names.substr(pos, comma - pos);
      pos = comma + 1;
      // An empty name would write a lone zero byte, which the reader takes for the end of the
      // parameters.
      if (name.empty()) continue;
      if (!AppendCString(out, name.c_str())) return;
      // The string getters answer null for what they do not hold, so they are asked first.
      // GetNumberParam cannot refuse and comes last; a text parameter that is null therefore
      // travels as the number 0.
      if (const char* a = rec->kind->GetStringParam(rec, name.c_str())) {
        const uint8_t t = 'A';
        if (!out.Append(&t, 1) || !AppendCString(out, a)) return;
      } else if (const char16_t* w = rec->kind->GetWideStringParam(rec, name.c_str())) {
        const uint8_t t = 'W';
        std::string wv;
        Utf16ToUtf8(wv, w);
        if (!out.Append(&t, 1) || !AppendCString(out, wv.c_str())) return;
      } else {
        const uint8_t t = 'N';
        if (!out.Append(&t, 1) || !AppendU64(out, rec->kind->GetNumberParam(rec, name.c_str()))) return;
      }
    }
    const uint8_t end = 0;
    if (!out.Append(&end, 1)) return;
  }
}

uint8_t* SerializeErrorChain(const Error& error, uint32_t& length) {
  // An empty error gives just the version byte, length 1, which ParseErrorChain reads back as an
  // empty error. A failed allocation gives null and length 0. Otherwise the caller owns the array
  // and frees it with delete[].
  DynamicBuffer buf;
  WriteErrorChain(buf, error.Record());
  // Taken before Release, which resets the size to 0.
  length = buf.GetSize();
  uint8_t* data = buf.Release();
  if (!data) length = 0;
  return data;
}

namespace {

// `value` points into the input being parsed, so it is good only until BuildParsed has copied it.
struct ParsedParam {
  std::string name;
  uint8_t type;
  const uint8_t* value;  // 'N': 8 bytes; 'A'/'W': NUL-terminated text
};

// Finds the NUL that ends a text starting at `p`; null when the input ends first.
const uint8_t* FindNul(const uint8_t* p, const uint8_t* end) {
  const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
  return static_cast<const uint8_t*>(nul);
}

// Lays out one block: header, offset table, UTF-16 text, name list, values. The offsets are
// patched in with WriteAt as each part's place becomes known. On a failed append it returns null
// and the buffer is freed.
ErrorRecord* BuildParsed(uint32_t code, uint64_t tag, const std::u16string& text,
                         const std::vector<ParsedParam>& params) {
  DynamicBuffer b;
  uint32_t n = static_cast<uint32_t>(params.size());
  std::vector<uint8_t> header(kParsedOffsetsAt + 4 * static_cast<size_t>(n), 0);
  ErrorRecord h{};
  h.refs = 1;
  h.code = code;
  h.reason = nullptr;
  h.kind = &ParsedErrorKind;
  h.lineTag = tag;
  h.size = 0;
  // The text directly follows the header and the table of offsets.
  h.text = header.size();
  std::memcpy(header.data(), &h, sizeof h);
  if (!b.Append(header.data(), static_cast<uint32_t>(header.size()))) return nullptr;
  if (!b.Append(text.c_str(), static_cast<uint32_t>((text.size() + 1) * 2))) return nullptr;
  uint32_t namesAt = b.GetSize();
  std::string names;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) names += ',';
    names += params[i].name;
  }
  if (!AppendCString(b, names.c_str())) return nullptr;
  b.WriteAt(kParsedNamesAt, &namesAt, 4);
  for (uint32_t i = 0; i < n; ++i) {
    // UTF-16 values must sit at even offsets: pad before the type byte.
    if (params[i].type == 'W' && (b.GetSize() & 1) == 0) {
      // At size 80 the pad moves the type byte to 81 and the text to 82; at 81 no pad is needed.
      const uint8_t pad = 0;
      if (!b.Append(&pad, 1)) return nullptr;
    }
    // Taken after the padding, so that the offset points at the type byte itself.
    uint32_t at = b.GetSize();
    b.WriteAt(kParsedOffsetsAt + 4 * i, &at, 4);
    if (!b.Append(&params[i].type, 1)) return nullptr;
    if (params[i].type == 'N') {
      // Turned from the stream's little-endian into host order, which is how ParsedNumber copies
      // it out.
      uint64_t v = LoadU64(params[i].value);
      if (!b.Append(&v, 8)) return nullptr;
    } else if (params[i].type == 'A') {
      if (!AppendCString(b, reinterpret_cast<const char*>(params[i].value))) return nullptr;
    } else {
      std::u16string w;
      Utf8ToUtf16(w, reinterpret_cast<const char*>(params[i].value));
      if (!b.Append(w.c_str(), static_cast<uint32_t>((w.size() + 1) * 2))) return nullptr;
    }
  }
  // Known only now. Until it is set, FieldText would take the text's offset for an address.
  uint32_t size = b.GetSize();
  b.WriteAt(offsetof(ErrorRecord, size), &size, 4);
  return reinterpret_cast<ErrorRecord*>(b.Release());
}

}  // namespace

// Keeps the records read before the first malformed or cut-off one and drops the rest, so the
// result may be a shortened chain or an empty error, with no sign of which happened.
Error ParseErrorChain(const void* bytes, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // 13 is the version byte plus the 12 bytes of a code and line tag.
  if (!p || length < 13 || p[0] != 0x01) return Error();
  const uint8_t* end = p + length;
  const uint8_t* cur = p + 1;
  Error first;
  ErrorRecord* last = nullptr;
  while (end - cur >= 12) {
    uint32_t code = LoadU32(cur);
    // A record cannot have code 0, the mark of no error, so the chain ends here.
    if (code == 0) break;
    uint64_t tag = LoadU64(cur + 4);
    const uint8_t* q = cur + 12;
    if (q >= end) break;
    const uint8_t* nul = FindNul(q, end);
    if (!nul) break;
    std::u16string text;
    if (!Utf8ToUtf16(text, reinterpret_cast<const char*>(q), static_cast<uint32_t>(nul - q))) break;
    q = nul + 1;
    std::vector<ParsedParam> params;
    bool ok = false;
    while (q < end) {
      // A zero byte where a name would start closes the record. Only this sets `ok`, so running
      // out of input does not pass for an end.
      if (*q == 0) {
        ++q;
        ok = true;
        break;
      }
      const uint8_t* nameEnd = FindNul(q, end);
      // The name's NUL must be followed by at least the type byte, which is read as nameEnd[1]
      // below.
      if (!nameEnd || end - nameEnd < 2) break;
      // The record keeps its names as one comma-joined list, so a name with
      // a comma in it would name a parameter the record has no value for.
      if (std::memchr(q, ',', static_cast<size_t>(nameEnd - q))) break;
      ParsedParam prm{std::string(reinterpret_cast<const char*>(q), nameEnd - q), nameEnd[1], nameEnd + 2};
      const uint8_t* v = nameEnd + 2;
      if (prm.type == 'N') {
        // The value pointer was stored unchecked above; the parameter is kept only after its bytes
        // are known to lie within the input.
        if (end - v < 8) break;
        q = v + 8;
      } else if (prm.type == 'A' || prm.type == 'W') {
        if (v >= end) break;
        const uint8_t* vEnd = FindNul(v, end);
        if (!vEnd) break;
        q = vEnd + 1;
      } else {
        // The length of an unknown type's value is unknown too, so it cannot be skipped.
        break;
      }
      params.push_back(std::move(prm));
    }
    // A record with a broken parameter is dropped whole, not kept with the ones read so far.
    if (!ok) break;
    ErrorRecord* rec = BuildParsed(code, tag, text, params);
    if (!rec) break;
    // `first` owns the head, and each record owns the next through its single initial reference.
    // Writing `reason` directly is fine as no other handle sees these records yet, and `last`
    // stays valid while `first` holds the chain.
    if (!last) first = Error::Adopt(rec);
    else last->reason = rec;
    last = rec;
    cur = q;
  }
  return first;
}

}  // namespace Common
