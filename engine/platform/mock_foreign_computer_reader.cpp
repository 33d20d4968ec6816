#include "engine/platform/mock_foreign_computer_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/guid.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "engine/core/base/error.h"
#include "engine/core/base/log.h"
#include "engine/platform/mock_disk.h"

namespace Fdisk {
namespace Platform {
namespace {

constexpr uint32_t kConversionFailed = 0x100C04;
constexpr uint32_t kConversionFailedMessage = 2421;
constexpr uint64_t kListFileLimit = 0x100000;
constexpr uint32_t kMockSectorSize = 512;
const char* const kScratchPrefix = "dazev2.mock.";
const std::string kReaderId = "3DBB9343-E4B6-415C-9A18-AD58E360F184";

// One or more ASCII digits. A value that does not fit in 64 bits, or one
// below a sector, makes no sound disk and is refused like a malformed count.
uint64_t SectorCountOf(const std::u16string& text) {
  const std::u16string digits = text.substr(1);
  bool sound = !digits.empty();
  uint64_t value = 0;
  for (char16_t unit : digits) {
    const unsigned char c = static_cast<unsigned char>(unit & 0xFF);
    if (c < '0' || c > '9' || value > (UINT64_MAX - (c - '0')) / 10) {
      sound = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!sound || (text[0] == u'&' && value < kMockSectorSize))
    Fdisk::Error::Throw(COMMON_LINE_TAG, kConversionFailed, Common::Msg(kConversionFailedMessage));
  return value >> 9;
}

std::string DirectoryPart(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

MockForeignComputerReader::MockForeignComputerReader() : MockForeignComputerReader(Common::GetModulePath()) {}

MockForeignComputerReader::MockForeignComputerReader(const std::string& modulePath)
    : volatileList_(modulePath + ".mock.txt"), persistentList_(modulePath + ".mock.persistent.txt") {
  const std::string moduleFolder = DirectoryPart(modulePath);
  if (!moduleFolder.empty()) module_ = LocalDirectory::Open(moduleFolder);
  if (ReadEntries().empty()) return;

  if (!module_) ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  // A caller that removes its own folder at its end can have the scratch
  // folder made there, so that nothing outlives it.
  const char* scratchBase = std::getenv("CORVANE_MOCK_SCRATCH_DIR");
  const std::shared_ptr<LocalDirectory> temp =
      scratchBase && *scratchBase ? LocalDirectory::Open(scratchBase) : LocalDirectory::OpenTemp();
  if (!temp) ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  Common::Guid guid;
  Common::Guid::Generate(guid);
  const std::string name = kScratchPrefix + guid.ToString();
  const Common::Error made = temp->CreateDirectory(name);
  if (made.Failed()) ThrowDirectoryOpenFailed(COMMON_LINE_TAG, made);
  scratch_ = temp->OpenDirectory(name);
  if (!scratch_) ThrowDirectoryOpenFailed(COMMON_LINE_TAG);
  volatileTime_ = ListTime(volatileList_);
  persistentTime_ = ListTime(persistentList_);
  // Started last, so that no change is delivered to a reader still being
  // built.
  watch_.reset(new DirectoryWatch(module_->GetPath(), *this));
}

MockForeignComputerReader::~MockForeignComputerReader() {
  watch_.reset();
  if (scratch_) (void)scratch_->RemoveTree(false);
  disks_.clear();
}

std::string MockForeignComputerReader::GetId() const { return kReaderId; }

std::vector<std::u16string> MockForeignComputerReader::ReadTokens(const std::string& path) {
  std::vector<std::u16string> tokens;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tokens;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return tokens;
  }
  const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kListFileLimit);
  // Bytes the file no longer has when it shrank meanwhile stay zero, and
  // zero bytes are text.
  std::vector<char> bytes(static_cast<size_t>(size), '\0');
  if (size != 0) {
    ssize_t got;
    do {
      got = read(fd, bytes.data(), bytes.size());
    } while (got < 0 && errno == EINTR);
  }
  close(fd);

  std::u16string token;
  const auto keep = [&] {
    if (!token.empty() && token[0] != u'#') tokens.push_back(token);
    token.clear();
  };
  for (char byte : bytes) {
    if (byte == '\r' || byte == '\n' || byte == '\t') {
      keep();
      continue;
    }
    token.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  }
  keep();
  return tokens;
}

std::vector<MockEntry> MockForeignComputerReader::ReadEntries() const {
  std::vector<MockEntry> entries;
  for (std::u16string& text : ReadTokens(volatileList_)) entries.push_back(MockEntry{std::move(text), 1});
  for (std::u16string& text : ReadTokens(persistentList_)) entries.push_back(MockEntry{std::move(text), 0});
  return entries;
}

WiseObject<ForeignDisk> MockForeignComputerReader::MakeDisk(const MockEntry& entry) const {
  const std::u16string& text = entry.text;
  if (text.empty() || (text[0] != u'~' && text[0] != u'&'))
    return WiseObject<ForeignDisk>(new FdiskMock::MockDisk(scratch_, text, entry.isVolatile));
  const uint64_t sectors = SectorCountOf(text);
  if (text[0] == u'&') return WiseObject<ForeignDisk>(new FdiskMock::MockDisk(sectors, kMockSectorSize));
  return WiseObject<ForeignDisk>(new FdiskMock::MockDisk(scratch_, sectors, kMockSectorSize));
}

std::list<WiseObject<ForeignDisk>> MockForeignComputerReader::ReadDisks() {
  const std::vector<MockEntry> entries = ReadEntries();
  Common::MutexGuard guard(mutex_);
  DiskMap fresh;
  DiskMap previous = disks_;
  std::vector<const MockEntry*> left;
  for (const MockEntry& entry : entries) {
    const auto known = previous.find(entry.text);
    if (known == previous.end()) {
      left.push_back(&entry);
      continue;
    }
    fresh[entry.text].push_back(known->second.front());
    known->second.pop_front();
    if (known->second.empty()) previous.erase(known);
  }
  for (const MockEntry* entry : left) {
    try {
      WiseObject<ForeignDisk> disk = MakeDisk(*entry);
      fresh[entry->text].push_back(disk);
    } catch (const Common::Error& error) {
      Log::Dbg::Out() << "Failed to add mock disk: " << entry->text;
      Log::Dbg::Out() << Log::ErrorToString(error);
    }
  }
  std::list<WiseObject<ForeignDisk>> result;
  for (const auto& entry : fresh)
    for (const WiseObject<ForeignDisk>& disk : entry.second) result.push_back(disk);
  disks_.swap(fresh);
  return result;
}

void MockForeignComputerReader::AddObserver(ForeignComputerReaderObserver* observer) {
  Common::MutexGuard guard(mutex_);
  observers_.push_back(observer);
}

void MockForeignComputerReader::RemoveObserver(ForeignComputerReaderObserver* observer) {
  Common::MutexGuard guard(mutex_);
  const auto last = std::find(observers_.rbegin(), observers_.rend(), observer);
  if (last != observers_.rend()) observers_.erase(std::next(last).base());
}

uint64_t MockForeignComputerReader::ListTime(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  const std::shared_ptr<LocalDirectory> folder = LocalDirectory::Open(cut == std::string::npos ? "." : path.substr(0, cut + 1));
  if (!folder) return 0;
  return folder->GetModificationTime(cut == std::string::npos ? path : path.substr(cut + 1));
}

void MockForeignComputerReader::OnDirectoryChanged(WatchedDirectory& directory) {
  const uint64_t volatileTime = ListTime(volatileList_);
  const uint64_t persistentTime = ListTime(persistentList_);
  std::list<ForeignComputerReaderObserver*> toTell;
  {
    Common::MutexGuard guard(mutex_);
    if (volatileTime != volatileTime_ || persistentTime != persistentTime_) {
      volatileTime_ = volatileTime;
      persistentTime_ = persistentTime;
      toTell = observers_;
    }
  }
  for (ForeignComputerReaderObserver* observer : toTell) observer->OnReaderChanged(*this);
  directory.ContinueWatching();
}

}  // namespace Platform
}  // namespace Fdisk
