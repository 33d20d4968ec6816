#include "common/message_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/file.h"
#include "common/shared_library.h"

namespace Common {

const char16_t* Messages[kMessageCount];
std::atomic<bool> MessagesLoaded{false};
__attribute__((weak)) bool LoadMessagesAtStart = true;

namespace {

const uint8_t* g_blockBegin = nullptr;
const uint8_t* g_blockEnd = nullptr;
uint8_t* g_block = nullptr;

const char16_t kStoreLibrary[] = u"libpellicor.so";
const char kMessageFile[] = "CorvaneEx.msg";

using ResStoreOpenFn = uint32_t (*)();
using ResStoreCloseFn = void (*)(uint32_t);
using ResItemOpenExternalFn = int (*)(uint32_t*, const char16_t*, const char*, uint32_t);
using ResItemCloseFn = void (*)(uint32_t);
// The store answers 0 for failure, anything else for success.
using ResItemRewindFn = int (*)(uint32_t);
using ResItemSizeFn = int (*)(uint32_t, uint64_t*);
using ResItemReadFn = int (*)(uint32_t, void*, uint32_t, uint32_t*);
using ResItemLastErrorFn = int (*)(uint32_t, void*, uint32_t, uint32_t);

// The store library stays loaded for the life of the process (KeepLoaded):
// its own state outlives every item, and the store is closed from an exit
// handler.
struct Store {
  SharedLibrary* lib = nullptr;
  ResStoreOpenFn open = nullptr;
  ResStoreCloseFn close = nullptr;
  uint32_t handle = 0;

  ~Store() {
    if (handle && close) close(handle);
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

class SIFileWrapper : public si_file {
 public:
  SIFileWrapper() = default;
  ~SIFileWrapper() override {
    if (item_ && close_) close_(item_);
  }

  // Loads the store library and opens the item; errors stay on the wrapper.
  void Open(const std::u16string& modulePath, const char* name, uint32_t store) {
    SharedLibrary::Load(lib_, kStoreLibrary, 0);
    auto open = reinterpret_cast<ResItemOpenExternalFn>(lib_->FindSymbol("ResItemOpenExternal"));
    close_ = reinterpret_cast<ResItemCloseFn>(lib_->FindSymbol("ResItemClose"));
    rewind_ = reinterpret_cast<ResItemRewindFn>(lib_->FindSymbol("ResItemRewind"));
    size_ = reinterpret_cast<ResItemSizeFn>(lib_->FindSymbol("ResItemSize"));
    read_ = reinterpret_cast<ResItemReadFn>(lib_->FindSymbol("ResItemRead"));
    lastError_ = reinterpret_cast<ResItemLastErrorFn>(lib_->FindSymbol("ResItemLastError"));
    if (open) open(&item_, modulePath.c_str(), name, store);
    if (item_ == 0) SetError(FileError(COMMON_LINE_TAG, kErrFileNotFound));
  }

  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    if (HasError() || !read_) return;
    if (!read_(item_, buffer, size, &count)) RecordFailure(COMMON_LINE_TAG, kErrFileRead);
  }
  void Rewind() override {
    if (HasError() || !rewind_) return;
    if (!rewind_(item_)) RecordFailure(COMMON_LINE_TAG, kErrFileSeek);
  }
  uint64_t GetSize() override {
    if (HasError() || !size_) return 0;
    uint64_t v = 0;
    if (!size_(item_, &v)) RecordFailure(COMMON_LINE_TAG, kErrFileRead);
    return v;
  }
  void Control(void*) override {
    if (!HasError()) SetError(FileError(COMMON_LINE_TAG, kErrNotSupported));
  }

 private:
  // The store's own error chain when it gives one, else ours.
  void RecordFailure(uint64_t tag, uint32_t code) {
    if (lastError_) {
      std::vector<uint8_t> buf(4096, 0);
      if (lastError_(item_, buf.data(), static_cast<uint32_t>(buf.size()), 0)) {
        Error chain = ParseErrorChain(buf.data(), static_cast<uint32_t>(buf.size()));
        if (chain.Failed()) {
          SetError(chain);
          return;
        }
      }
    }
    SetError(FileError(tag, code));
  }

  uint32_t item_ = 0;
  std::unique_ptr<SharedLibrary> lib_;
  ResItemCloseFn close_ = nullptr;
  ResItemRewindFn rewind_ = nullptr;
  ResItemSizeFn size_ = nullptr;
  ResItemReadFn read_ = nullptr;
  ResItemLastErrorFn lastError_ = nullptr;
};

// Reads exactly `size` bytes; a short read becomes the end-of-file error.
bool ReadExact(si_file& f, void* buffer, uint32_t size) {
  uint32_t got = 0;
  f.Read(buffer, size, got);
  if (f.HasError()) return false;
  if (got < size) {
    f.SetError(FileError(COMMON_LINE_TAG, kErrFileEnd));
    return false;
  }
  return true;
}

// Every entry must start inside the block and end (with its terminator)
// before the block does; the code-page entries are 8-bit texts. An entry ends
// inside the block exactly when the block's last terminator of its kind lies
// at or after its start, so the block is scanned once from its end, and of
// the entries only the furthest start of each kind (and whether any UTF-16
// one starts on an odd byte) counts: one pass over the little-endian
// offsets as read, no per-entry branch.
bool EntriesFit(const uint8_t* offsets, uint32_t count, const uint8_t* block, uint32_t blockSize) {
  constexpr uint64_t kNone = UINT64_MAX;
  uint64_t lastZero = kNone;  // last 0 byte
  for (uint32_t p = blockSize; p > 0; --p)
    if (block[p - 1] == 0) {
      lastZero = p - 1;
      break;
    }
  uint64_t lastWide = kNone;  // last 16-bit 0 at an even offset
  if (blockSize >= 2)
    for (uint64_t p = (blockSize - 2) & ~uint64_t{1};; p -= 2) {
      if (block[p] == 0 && block[p + 1] == 0) {
        lastWide = p;
        break;
      }
      if (p == 0) break;
    }
  // The 8-bit entries split the UTF-16 ones into three runs.
  const uint32_t runs[3][2] = {{0, kCodePageMessage},
                               {kCodePageMessage + 1, kFirstCodePageName},
                               {kLastCodePageName + 1, UINT32_MAX}};
  uint32_t wideFurthest = 0, wideBits = 0;
  bool anyWide = false;
  for (const auto& run : runs) {
    const uint32_t end = std::min(run[1], count);
    if (run[0] >= end) continue;
    anyWide = true;
    for (uint32_t i = run[0]; i < end; ++i) {
      const uint32_t at = GetLE32(offsets + 4 * i);
      wideFurthest = std::max(wideFurthest, at);
      wideBits |= at;
    }
  }
  if (anyWide && ((wideBits & 1) != 0 || lastWide == kNone || lastWide < wideFurthest)) return false;
  auto narrowFits = [&](uint32_t i) { return lastZero != kNone && lastZero >= GetLE32(offsets + 4 * i); };
  if (count > kCodePageMessage && !narrowFits(kCodePageMessage)) return false;
  for (uint32_t i = kFirstCodePageName; i <= kLastCodePageName && i < count; ++i)
    if (!narrowFits(i)) return false;
  return true;
}

// Only a loaded table set entries: a program that never read its own
// (the host, mostly) leaves the 62 KiB of them untouched, not faulted in
// at exit to be cleared.
void FreeTextBlock() {
  if (g_block == nullptr) return;
  for (auto& m : Messages) m = nullptr;
  g_blockBegin = g_blockEnd = nullptr;
  delete[] g_block;
  g_block = nullptr;
}

si_file* DefaultOpener(const char* name) { return OpenResourceFile(name); }

// The first static initialiser: the table is in place before any other
// static object builds a text from it. The release is registered here, so
// it runs last at exit: the texts outlive every other static object,
// whenever they were loaded.
struct MessageTableLoader {
  MessageTableLoader() {
    std::atexit(FreeTextBlock);
    if (LoadMessagesAtStart) EnsureMessageTable();
  }
};
__attribute__((init_priority(101))) MessageTableLoader g_loader;

std::recursive_mutex& LoadMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace

ResourceOpener MessageTableOpener = DefaultOpener;

bool IsMessageText(const void* p) noexcept {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return g_blockBegin && b >= g_blockBegin && b < g_blockEnd;
}

namespace {

bool LoadTable(const char* fileName, const char16_t** table, uint32_t requiredCount,
               uint8_t** textBlock, uint32_t* textSize) {
  std::unique_ptr<si_file> file(MessageTableOpener(fileName));
  if (!file) return false;
  uint8_t header[8];
  if (!ReadExact(*file, header, sizeof header)) return false;
  uint32_t count = GetLE32(header);
  uint32_t blockSize = GetLE32(header + 4);
  if (count != requiredCount) return false;
  // A block the file cannot hold is a damaged table, refused before the
  // claimed size is allocated.
  const uint64_t fileSize = file->GetSize();
  if (file->HasError() || fileSize < sizeof header + 4ull * count + blockSize) return false;
  // Read as they stand, not zeroed first: every byte is read over.
  std::unique_ptr<uint8_t[]> raw(new uint8_t[static_cast<size_t>(count) * 4]);
  if (!ReadExact(*file, raw.get(), count * 4)) return false;
  uint8_t* block = new (std::nothrow) uint8_t[blockSize ? blockSize : 1];
  if (!block) std::abort();
  if (!ReadExact(*file, block, blockSize)) {
    delete[] block;
    return false;
  }
  // A damaged table fails like a short one: no entry may point outside the
  // block or run past its end. The table is written only once all fit.
  if (!EntriesFit(raw.get(), count, block, blockSize)) {
    delete[] block;
    return false;
  }
  for (uint32_t i = 0; i < count; ++i)
    table[i] = reinterpret_cast<const char16_t*>(block + GetLE32(&raw[4 * i]));
  *textBlock = block;
  *textSize = blockSize;
  return true;
}

}  // namespace

bool LoadMessageTable(const char* fileName, const char16_t** table, uint32_t requiredCount,
                      uint8_t** textBlock) {
  uint32_t size = 0;
  return LoadTable(fileName, table, requiredCount, textBlock, &size);
}

void LoadMessageTableOrAbort() {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  bool ok = false;
  try {
    ok = LoadTable(kMessageFile, Messages, kMessageCount, &block, &size);
  } catch (...) {
    ok = false;
  }
  if (!ok) std::abort();
  delete[] g_block;  // a reload replaces the table it had
  g_block = block;
  g_blockBegin = block;
  g_blockEnd = block + size;
  MessagesLoaded.store(true, std::memory_order_release);
}

void EnsureMessageTable() {
  const std::lock_guard<std::recursive_mutex> lock(LoadMutex());
  // A text asked for by the load itself finds the entries still empty, as
  // before any load.
  static bool loading = false;
  if (loading || MessagesLoaded.load(std::memory_order_acquire)) return;
  loading = true;
  LoadMessageTableOrAbort();
  loading = false;
}

uint32_t ResourceStore() {
  Store& s = TheStore();
  if (!s.lib) {
    std::unique_ptr<SharedLibrary> loaded;
    SharedLibrary::Load(loaded, kStoreLibrary, 0);
    s.lib = loaded.get();
    KeepLoaded(std::move(loaded));
  }
  if (!s.open) s.open = reinterpret_cast<ResStoreOpenFn>(s.lib->FindSymbol("ResStoreOpen"));
  if (!s.close) s.close = reinterpret_cast<ResStoreCloseFn>(s.lib->FindSymbol("ResStoreClose"));
  if (s.handle == 0 && s.open) s.handle = s.open();
  return s.handle;
}

si_file* OpenResourceFile(const char* name) {
  std::u16string path = GetModulePathW();
  uint32_t store = ResourceStore();
  std::unique_ptr<SIFileWrapper> w(new SIFileWrapper());
  w->Open(path, name, store);
  if (w->HasError()) return nullptr;
  return w.release();
}

}  // namespace Common
