#include "boot/bootcfg/boot_ini_parser.h"

#include <cctype>

#include "boot/bootcfg/boot_ini_file.h"
#include "boot/bootcfg/boot_ini_text.h"
#include "boot/detect/boot_code_probes.h"
#include "boot/detect/partition_file_utils.h"
#include "common/file.h"
#include "common/line_tag.h"

namespace qir {
namespace {

const std::string kLoaderSection = "boot loader";
const std::string kSystemsSection = "operating systems";
const std::string kDefaultKey = "default";
const std::string kTimeoutKey = "timeout";
// The maker's own copies, kept so that a change can be undone.
const std::string kSavedDefaultKey = "quorveldefault";
const std::string kSavedTimeoutKey = "quorveltimeout";
const char kFieldNotSupportedText[] = "The parameter is not supported by the boot loader.";

Common::Error DeviceError(uint64_t lineTag) { return Common::Error(lineTag, kErrBootIniDevice); }

std::string LowerCase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The line end the text already uses, for a line that must gain one.
std::string LineEndOf(const std::string& text) {
  const size_t feed = text.find('\n');
  return feed != std::string::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

bootini_parser_impl::bootini_parser_impl(std::unique_ptr<rio_dir> directory, std::string text)
    : directory_(std::move(directory)), text_(std::move(text)) {}

bootini_parser_impl::~bootini_parser_impl() = default;

BootIniLineRange* bootini_parser_impl::AddRange(uint32_t start, uint32_t end) {
  ranges_.push_back(BootIniLineRange{end, start});
  return &ranges_.back();
}

bool bootini_parser_impl::OwnsRange(const BootIniLineRange* range) const {
  for (const BootIniLineRange& r : ranges_)
    if (&r == range) return true;
  return false;
}

bool bootini_parser_impl::Replace(uint32_t at, uint32_t length, const std::string& with, bool newLine) {
  if (!directory_ || at > text_.size()) return false;
  if (length > text_.size() - at) length = static_cast<uint32_t>(text_.size() - at);
  std::string changed(text_);
  changed.replace(at, length, with);
  if (!WriteBootIni(*directory_, changed)) return false;
  text_.swap(changed);
  const int64_t delta = static_cast<int64_t>(with.size()) - static_cast<int64_t>(length);
  // A new line moves the one that started at its place; otherwise the line
  // that starts at the place is the one edited, and stays.
  auto move = [&](uint32_t& position, bool isStart) {
    const bool behind = newLine && isStart ? position >= at : position > at;
    if (!behind) return;
    const int64_t moved = static_cast<int64_t>(position) + delta;
    position = static_cast<uint32_t>(moved < static_cast<int64_t>(at) ? at : moved);
  };
  for (BootIniLineRange& r : ranges_) {
    move(r.start, true);
    move(r.end, false);
  }
  return true;
}

int bootini_parser_impl::ReplaceInKeyLines(const std::string& section, const std::string& key,
                                           const std::string& with, const PlaceInLine& place) {
  uint32_t position = 0, header = 0;
  if (!FindBootIniSection(text_, section, 0, position, header)) return 0;
  int count = 0;
  BootIniKeyLine found;
  while (NextBootIniKeyLine(text_, position, key, found)) {
    position = found.next;
    uint32_t at = 0, length = 0;
    if (!place(found, at, length)) continue;
    if (!Replace(found.start + at, length, with)) return -1;
    position = static_cast<uint32_t>(position + with.size() - length);
    ++count;
  }
  return count;
}

int bootini_parser_impl::SetKey(const std::string& section, const std::string& key, const std::string& value) {
  // The old value behind the line's '='; an empty one is taken as standing
  // right behind it.
  return ReplaceInKeyLines(section, key, value, [](const BootIniKeyLine& line, uint32_t& at, uint32_t& length) {
    const size_t equals = line.line.find('=');
    if (equals == std::string::npos) return false;
    const int32_t old = line.value.empty() ? static_cast<int32_t>(equals + 1)
                                           : FindNoCaseFrom(line.line, line.value, static_cast<int32_t>(equals));
    if (old < 0) return false;
    at = static_cast<uint32_t>(old);
    length = static_cast<uint32_t>(line.value.size());
    return true;
  });
}

int bootini_parser_impl::RemoveKey(const std::string& section, const std::string& key) {
  uint32_t position = 0, header = 0;
  if (!FindBootIniSection(text_, section, 0, position, header)) return 0;
  int count = 0;
  BootIniKeyLine found;
  while (NextBootIniKeyLine(text_, position, key, found)) {
    if (!Replace(found.start, found.next - found.start, std::string())) return -1;
    position = found.start;
    ++count;
  }
  return count;
}

int bootini_parser_impl::RenameKey(const std::string& section, const std::string& key, const std::string& newKey) {
  return ReplaceInKeyLines(section, key, newKey, [&key](const BootIniKeyLine& line, uint32_t& at, uint32_t& length) {
    const int32_t found = FindNoCaseFrom(line.line, key, 0);
    if (found < 0) return false;
    at = static_cast<uint32_t>(found);
    length = static_cast<uint32_t>(key.size());
    return true;
  });
}

bool bootini_parser_impl::CopyKey(const std::string& section, const std::string& key, const std::string& newKey) {
  uint32_t position = 0, header = 0;
  if (!FindBootIniSection(text_, section, 0, position, header)) return false;
  BootIniKeyLine found;
  if (!NextBootIniKeyLine(text_, position, key, found)) return false;
  std::string copy = text_.substr(found.start, found.next - found.start);
  const int32_t at = FindNoCaseFrom(copy, key, 0);
  if (at < 0) return false;
  copy.replace(static_cast<size_t>(at), key.size(), newKey);
  // A last line without its line end gets one, so the copy stays a line.
  if (copy.empty() || copy.back() != '\n') copy.insert(0, LineEndOf(text_));
  return Replace(found.next, 0, copy, true);
}

bool bootini_parser_impl::IsDefaultKey(const std::string& key) const {
  std::string value;
  return FindBootIniKey(text_, kLoaderSection, kDefaultKey, value) && EqualBootIniNames(value, key);
}

boost::shared_ptr<nt_boot_entry> bootini_parser_impl::GetDefaultEntry() {
  std::string value;
  if (!FindBootIniKey(text_, kLoaderSection, kDefaultKey, value)) return {};
  // Only the matching line gets an entry, and so a line range.
  std::string key, rest;
  for (bootini_iterator_impl it(*this); it.IsValid(); it.Next()) {
    SplitBootIniLine(it.Line(), key, rest);
    if (EqualBootIniNames(key, value)) return boost::shared_ptr<nt_boot_entry>(it.CreateEntry());
  }
  return {};
}

boost::shared_ptr<nt_boot_entry> bootini_parser_impl::GetBootManagerEntry() { return {}; }

bool bootini_parser_impl::SetDefault(nt_boot_entry& entry) {
  bootini_entry_impl* own = dynamic_cast<bootini_entry_impl*>(&entry);
  return own && SetKey(kLoaderSection, kDefaultKey, own->GetKey()) > 0;
}

bool bootini_parser_impl::SaveAndSet(const std::string& key, const std::string& savedKey,
                                     const std::string& value) {
  if (RemoveKey(kLoaderSection, savedKey) < 0) return false;
  if (!CopyKey(kLoaderSection, key, savedKey)) return false;
  return SetKey(kLoaderSection, key, value) > 0;
}

bool bootini_parser_impl::SetDefaultSavingOld(nt_boot_entry& entry) {
  bootini_entry_impl* own = dynamic_cast<bootini_entry_impl*>(&entry);
  return own && SaveAndSet(kDefaultKey, kSavedDefaultKey, own->GetKey());
}

bool bootini_parser_impl::SetBootSequence(nt_boot_entry&) { return false; }

bool bootini_parser_impl::Restore(const std::string& key, const std::string& savedKey) {
  std::string value;
  if (!FindBootIniKey(text_, kLoaderSection, savedKey, value)) return false;
  if (RemoveKey(kLoaderSection, key) < 0) return false;
  return RenameKey(kLoaderSection, savedKey, key) > 0;
}

bool bootini_parser_impl::RestoreDefault() { return Restore(kDefaultKey, kSavedDefaultKey); }

bool bootini_parser_impl::SetTimeout(uint32_t seconds) {
  return SetKey(kLoaderSection, kTimeoutKey, std::to_string(seconds)) > 0;
}

bool bootini_parser_impl::SetTimeoutSavingOld(uint32_t seconds) {
  return SaveAndSet(kTimeoutKey, kSavedTimeoutKey, std::to_string(seconds));
}

bool bootini_parser_impl::RestoreTimeout() { return Restore(kTimeoutKey, kSavedTimeoutKey); }

nt_boot_iterator* bootini_parser_impl::CreateIterator() { return new bootini_iterator_impl(*this); }

Common::Error bootini_parser_impl::CreateEntry(const std::u16string&, boost::shared_ptr<nt_boot_entry>&) {
  return Common::Error(COMMON_LINE_TAG, kErrBootEditNotSupported);
}

Common::Error bootini_parser_impl::DeleteEntry(const boost::shared_ptr<nt_boot_entry>&) {
  return Common::Error(COMMON_LINE_TAG, kErrBootEditNotSupported);
}

Common::Error bootini_parser_impl::PrepareRestore(uint64_t, uint64_t) {
  return Common::Error(COMMON_LINE_TAG, kErrBootEditNotSupported);
}

uint32_t bootini_parser_impl::GetLoaderKind() {
  return NtLoaderKindFromVersion(GetNtLoaderVersion(directory_.get()));
}

bootini_iterator_impl::bootini_iterator_impl(bootini_parser_impl& parser)
    : parser_(parser), text_(parser.Text()) {
  uint32_t header = 0;
  if (!FindBootIniSection(text_, kSystemsSection, 0, next_, header)) return;
  valid_ = true;
  Advance();
}

void bootini_iterator_impl::Advance() {
  for (;;) {
    lineStart_ = next_;
    if (!ReadBootIniLine(text_, lineStart_, line_, next_)) {
      valid_ = false;
      return;
    }
    const BootIniLineKind kind = ClassifyBootIniLine(line_);
    if (kind == BootIniLineKind::kComment) continue;
    valid_ = kind == BootIniLineKind::kKey;
    return;
  }
}

void bootini_iterator_impl::Next() {
  if (valid_) Advance();
}

nt_boot_entry* bootini_iterator_impl::CreateEntry() {
  if (!valid_) return nullptr;
  return new bootini_entry_impl(parser_, line_, parser_.AddRange(lineStart_, next_));
}

bootini_entry_impl::bootini_entry_impl(bootini_parser_impl& parser, const std::string& line,
                                       BootIniLineRange* range)
    : parser_(parser), range_(range) {
  std::string key, value;
  SplitBootIniLine(line, key, value);
  ExtractBetween(value, '"');
  description_ = WidenText(value);
  key_ = LowerCase(key);
  writtenKey_ = key;
  const size_t last = line.rfind('"');
  descriptionEnd_ = static_cast<uint32_t>(last == std::string::npos ? line.size() : last + 1);
}

void bootini_entry_impl::GetDevice(uint32_t index, BootDeviceInfo& info) const {
  info.Clear();
  if (index != kOsDevice) return;
  uint64_t value = 0;
  if (ReadArcNumber(key_, "rdisk", 10, value) && value <= 0xFFFFFFFFull - 128) {
    info.hasBiosDrive = true;
    info.biosDrive = static_cast<uint32_t>(value + 128);
  }
  if (ReadArcNumber(key_, "signature", 16, value) && value <= 0xFFFFFFFFull) {
    info.hasDiskSignature = true;
    info.diskSignature = static_cast<uint32_t>(value);
  }
  if (ReadArcNumber(key_, "partition", 10, value) && value <= 0xFFFFFFFFull) {
    info.hasPartitionNumber = true;
    info.partitionNumber = static_cast<uint32_t>(value);
  }
}

Common::Error bootini_entry_impl::SetDevice(uint32_t index, const BootDeviceInfo& info) {
  if (index != kOsDevice) return Common::Error();
  const bool wasDefault = parser_.IsDefaultKey(key_);
  // The key changes only once the line is on the disk.
  std::string key(key_);
  if (info.hasBiosDrive && (info.biosDrive < 128 || !ReplaceArcNumber(key, "rdisk", 10, info.biosDrive - 128)))
    return DeviceError(COMMON_LINE_TAG);
  if (info.hasDiskSignature && !ReplaceArcNumber(key, "signature", 16, info.diskSignature))
    return DeviceError(COMMON_LINE_TAG);
  if (info.hasPartitionNumber && !ReplaceArcNumber(key, "partition", 10, info.partitionNumber))
    return DeviceError(COMMON_LINE_TAG);
  if (!parser_.OwnsRange(range_)) return DeviceError(COMMON_LINE_TAG);
  const std::string head = key + "=\"" + NarrowText(description_) + "\"";
  // What followed the description, loader options such as /fastdetect, stays.
  if (!parser_.Replace(range_->start, descriptionEnd_, head)) return DeviceError(COMMON_LINE_TAG);
  key_.swap(key);
  descriptionEnd_ = static_cast<uint32_t>(head.size());
  if (wasDefault) parser_.SetDefault(*this);
  if (info.hasPartitionStart || info.hasDiskId || info.hasPartitionId)
    return Common::Error(COMMON_LINE_TAG, kErrBootDeviceFieldNotSupported, kFieldNotSupportedText);
  return Common::Error();
}

std::u16string bootini_entry_impl::GetSystemRoot() const {
  if (!IsWindowsEntry()) return WidenText(key_);
  // The folder as the file writes it: Windows takes its case from there.
  const size_t slash = writtenKey_.find('\\');
  return slash == std::string::npos ? std::u16string() : WidenText(writtenKey_.substr(slash + 1));
}

std::u16string bootini_entry_impl::GetBootSectorFile() const {
  if (!IsBootSectorEntry()) return std::u16string();
  return WidenText(key_.back() == '\\' ? key_ + "bootsect.dos" : key_);
}

bool bootini_entry_impl::IsWindowsEntry() const {
  size_t start = 0, length = 0;
  if (FindArcArgument(key_, "multi", start, length)) return true;
  for (const char* name : {"signature", "disk", "rdisk", "partition"})
    if (!FindArcArgument(key_, name, start, length)) return false;
  return true;
}

bool bootini_entry_impl::IsBootSectorEntry() const {
  return key_.size() >= 3 && key_[1] == ':' && key_[2] == '\\';
}

Common::Error bootini_entry_impl::PrepareRestore(uint64_t) {
  return Common::Error(COMMON_LINE_TAG, kErrBootEditNotSupported);
}

boost::shared_ptr<nt_boot_parser> CreateBootIniParser(rio_dir* directory) {
  if (!directory) return {};
  std::unique_ptr<ri_file> probe(directory->OpenFile(u"boot.ini", false));
  directory->TakeError();
  const bool present = probe != nullptr;
  probe.reset();
  std::unique_ptr<rio_dir> own(directory->OpenDirectory(u"."));
  directory->TakeError();
  if (!own) {
    if (!present) return {};
    return boost::shared_ptr<nt_boot_parser>(new bootini_parser_impl(nullptr, std::string()));
  }
  std::string text;
  // A missing boot.ini is looked for beside it: a cut may have left the
  // replacement half done, which the read finishes.
  const bool read = ReadBootIni(*own, text);
  if (!read && !present) return {};
  if (!read) text.clear();
  return boost::shared_ptr<nt_boot_parser>(new bootini_parser_impl(std::move(own), std::move(text)));
}

}  // namespace qir
