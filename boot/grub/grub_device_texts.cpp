/*
 * Turns GRUB's md and LVM device texts into Linux names and back, and splits a file into lines.
 * ConfigLineReader keeps unread bytes in one buffer: Next cuts lines from it and calls Fill for
 * more, so a line may span several reads.
 */
#include "boot/grub/grub_device_texts.h"

#include "boot/grub/grub_device_names.h"
#include "common/file.h"

namespace qir {

namespace {

// The text after `prefix` (one further '/' skipped) up to the ')' at `close`.
std::string AfterPrefix(const std::string& text, size_t at, size_t prefixSize, size_t close) {
  size_t from = at + prefixSize;
  if (from < text.size() && text[from] == '/') ++from;
  if (from >= close) return std::string();
  return text.substr(from, close - from);
}

}  // namespace

std::string GrubDeviceToLinuxName(const std::string& text) {
  const size_t close = text.find(')');
  if (close == std::string::npos) return std::string();
  const size_t md = text.find("md/");
  if (md != std::string::npos && md < close) return "md" + AfterPrefix(text, md, 3, close);
  const size_t lvm = text.find("lvm/");
  if (lvm != std::string::npos && lvm < close) return "mapper/" + AfterPrefix(text, lvm, 4, close);
  uint64_t disk = 0;
  uint64_t partition = 0;
  if (ParseGrubDevice(text, disk, partition)) return std::string();
  const size_t open = text.find('(');
  if (open == std::string::npos || open >= close) return std::string();
  const std::string inner = text.substr(open + 1, close - open - 1);
  if (inner.empty() || inner.find('/') != std::string::npos) return std::string();
  // Just one dash is accepted: "(vg-lv)" passes, while "(cd)" and "(a-b-c)" give an empty name.
  const size_t dash = inner.find('-');
  if (dash == std::string::npos || inner.find('-', dash + 1) != std::string::npos) return std::string();
  return "mapper/" + inner;
}

std::string FormatGrubMdDevice(uint32_t number) { return "(md/" + std::to_string(number) + ")"; }

std::string FormatGrubLvmDevice(const std::string& name) { return "(lvm/" + name + ")"; }

bool ConfigLineReader::Fill() {
  if (ended_) return false;
  // Dropping the used bytes shifts every offset into the buffer, so positions held across a call
  // must be worked out again.
  if (position_ > 0) {
    buffer_.erase(0, position_);
    position_ = 0;
  }
  char chunk[4096];
  uint32_t count = 0;
  file_.Read(chunk, sizeof(chunk), count);
  // A failed read ends the input just as end of file does, and `ended_` keeps later calls from
  // reading again.
  if (file_.HasError() || count == 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, count);
  return true;
}

bool ConfigLineReader::Next(std::string& line) {
  size_t searched = position_;
  for (;;) {
    const size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      size_t end = lf;
      if (end > position_ && buffer_[end - 1] == '\r') --end;
      line.assign(buffer_, position_, end - position_);
      position_ = lf + 1;
      return true;
    }
    // Counted from `position_` because Fill may move the data. The search then resumes at the new
    // bytes: with 4096 bytes scanned and no LF, it continues at offset 4096.
    const size_t scanned = buffer_.size() - position_;
    if (!Fill()) break;
    searched = position_ + scanned;
  }
  // Bytes after the last LF form a final line; a file that ends in LF gets no extra empty one.
  if (position_ >= buffer_.size()) return false;
  line.assign(buffer_, position_, std::string::npos);
  position_ = buffer_.size();
  return true;
}

}  // namespace qir
