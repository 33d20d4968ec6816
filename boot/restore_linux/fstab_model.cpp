#include "boot/restore_linux/fstab_model.h"

#include <deque>

#include "boot/grub/grub_config_file.h"
#include "boot/restore_linux/config_file_writer.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "common/file.h"
#include "common/message_table.h"
#include "common/number.h"

namespace RestoreAnywhere {

const char kFstabChangeIdPrefix[] = "# Bootability restore: Change id = ";
const char kFstabSavedLineMarker[] = " [auto saved line]";

namespace {

constexpr uint32_t kInvalidFile = 0x1D02BD;
constexpr uint32_t kInvalidEntry = 0x1D02BC;
constexpr uint32_t kInvalidFileMessage = 3690;
constexpr uint32_t kInvalidEntryMessage = 3691;
constexpr uint32_t kFirstLineBuffer = 1024;
const char kBlankEscape[] = "\\040";

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fields before the line's first "#"; at most seven are kept, which is
// enough to tell six from more.
size_t SplitFields(const std::string& line, std::string (&fields)[7]) {
  size_t count = 0;
  const size_t end = std::min(line.find('#'), line.size());
  size_t at = 0;
  while (at < end && count < 7) {
    while (at < end && IsFieldSpace(line[at])) ++at;
    if (at == end) break;
    const size_t from = at;
    while (at < end && !IsFieldSpace(line[at])) ++at;
    fields[count++] = line.substr(from, at - from);
  }
  return count;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what == with || what.empty()) return;
  size_t at = text.find(what);
  while (at != std::string::npos) {
    text.replace(at, what.size(), with);
    at = text.find(what, at);
  }
}

[[noreturn]] void ThrowInvalidEntry(uint64_t lineTag) {
  Common::Error reason(lineTag, kInvalidEntry, Common::Msg(kInvalidEntryMessage));
  FstabInvalidFileFormatError error(lineTag, kInvalidFile, Common::Msg(kInvalidFileMessage));
  error.SetReason(reason);
  throw error;
}

uint32_t ReadNumber(const std::string& field) {
  uint64_t value = 0;
  if (!Common::ParseUInt64(value, detail::WidenText(field), 10)) ThrowInvalidEntry(COMMON_LINE_TAG);
  return static_cast<uint32_t>(value);
}

bool IsEntryLine(const std::string& line) {
  std::string fields[7];
  return SplitFields(line, fields) == 6;
}

FstabEntry ParseEntryLine(const std::string& line) {
  std::string fields[7];
  if (SplitFields(line, fields) != 6) {
    for (std::string& field : fields) field.clear();
  }
  FstabEntry entry;
  entry.device = fields[0];
  entry.mountPoint = fields[1];
  ReplaceAll(entry.mountPoint, kBlankEscape, " ");
  entry.type = fields[2];
  entry.options = fields[3];
  entry.dump = ReadNumber(fields[4]);
  entry.pass = ReadNumber(fields[5]);
  return entry;
}

std::string FormatEntryLine(const FstabEntry& entry) {
  std::string mountPoint = entry.mountPoint;
  ReplaceAll(mountPoint, " ", kBlankEscape);
  return entry.device + " " + mountPoint + " " + entry.type + " " + entry.options + " " + std::to_string(entry.dump) +
         " " + std::to_string(entry.pass) + " ";
}

class FstabConfigImpl : public FstabConfig {
 public:
  FstabConfigImpl(std::unique_ptr<rio_file> file, rio_dir* dir, const std::u16string& name)
      : file_(std::move(file)), dir_(dir), name_(name) {
    if (file_) ReadLines();
  }

  uint32_t GetEntryCount() override {
    BuildIndex();
    return static_cast<uint32_t>(index_.size());
  }

  FstabEntry GetEntry(uint32_t index) override {
    BuildIndex();
    return ParseEntryLine(lines_[index_[index]]);
  }

  void SetEntry(uint32_t index, const FstabEntry& entry) override {
    BuildIndex();
    lines_[index_[index]] = FormatEntryLine(entry);
  }

  void AddEntry(const FstabEntry& entry) override {
    BuildIndex();
    lines_.push_back(FormatEntryLine(entry));
    index_.push_back(static_cast<uint32_t>(lines_.size() - 1));
  }

  void SaveEntryLine(uint32_t index) override {
    BuildIndex();
    const uint32_t at = index_[index];
    std::string saved = "# " + lines_[at] + " #" + kFstabSavedLineMarker;
    lines_.insert(lines_.begin() + at, std::move(saved));
    for (size_t i = index; i < index_.size(); ++i) ++index_[i];
  }

  std::string GetChangeId() override {
    const size_t at = FindChangeIdLine();
    if (at == lines_.size()) return std::string();
    const std::string& line = lines_[at];
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals + 2 > line.size()) return std::string();
    return line.substr(equals + 2);
  }

  void SetChangeId(const std::string& id) override {
    std::string line = std::string(kFstabChangeIdPrefix) + id;
    const size_t at = FindChangeIdLine();
    if (at != lines_.size()) {
      lines_[at] = std::move(line);
      return;
    }
    BuildIndex();
    if (index_.empty()) {
      lines_.push_back(std::move(line));
      return;
    }
    lines_.insert(lines_.begin() + index_.front(), std::move(line));
    for (uint32_t& position : index_) ++position;
  }

  Common::Error Save() override {
    if (file_ && file_->HasError()) return file_->TakeError();
    if (!file_ && dir_ == nullptr) return Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady);
    std::string text;
    size_t size = 0;
    for (const std::string& line : lines_) size += line.size() + 1;
    text.reserve(size);
    for (const std::string& line : lines_) {
      text += line;
      text.push_back('\n');
    }
    if (dir_ != nullptr) {
      // The old file goes at the rename; this handle would only read it.
      file_.reset();
      return ReplaceFileText(*dir_, name_, text);
    }
    file_->Rewind();
    file_->SetSize(0);
    if (file_->HasError()) return file_->TakeError();
    uint32_t count = 0;
    file_->Write(text.data(), static_cast<uint32_t>(text.size()), count);
    if (!file_->HasError() && count != text.size())
      file_->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
    return file_->TakeError();
  }

 private:
  void ReadLines() {
    std::unique_ptr<char[]> buffer(new char[kFirstLineBuffer]);
    uint32_t capacity = kFirstLineBuffer;
    for (;;) {
      if (file_->HasError()) return;
      uint32_t filled = 0;
      bool ended = false;
      for (;;) {
        const uint32_t room = capacity - filled;
        const int32_t got = Grub::ReadFileLine(*file_, buffer.get() + filled, room);
        if (got < 0) {
          ended = true;
          break;
        }
        filled += static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < room) break;
        // The line filled all the room it had: it may go on.
        const uint32_t bigger = capacity * 2 + 1;
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::copy(buffer.get(), buffer.get() + filled, grown.get());
        buffer = std::move(grown);
        capacity = bigger;
      }
      if (ended && filled == 0) return;
      std::string line(buffer.get(), filled);
      const size_t nul = line.find('\0');
      if (nul != std::string::npos) line.resize(nul);
      lines_.push_back(std::move(line));
      if (ended) return;
    }
  }

  void BuildIndex() {
    if (built_) return;
    std::deque<uint32_t> index;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (!IsEntryLine(lines_[i])) continue;
      ParseEntryLine(lines_[i]);
      index.push_back(static_cast<uint32_t>(i));
    }
    index_ = std::move(index);
    built_ = true;
  }

  size_t FindChangeIdLine() const {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(kFstabChangeIdPrefix) != std::string::npos) return i;
    return lines_.size();
  }

  std::unique_ptr<rio_file> file_;
  rio_dir* dir_;
  std::u16string name_;
  std::deque<std::string> lines_;
  std::deque<uint32_t> index_;
  bool built_ = false;
};

}  // namespace

std::unique_ptr<FstabConfig> FstabConfig::Create(std::unique_ptr<rio_file>& file, rio_dir* dir,
                                                 const std::u16string& name) {
  return std::unique_ptr<FstabConfig>(new FstabConfigImpl(std::move(file), dir, name));
}

}  // namespace RestoreAnywhere
