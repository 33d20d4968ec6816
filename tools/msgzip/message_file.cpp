#include "tools/msgzip/message_file.h"

#include <map>

#include "common/endian.h"

namespace MsgZip {

namespace {

constexpr size_t kHeaderSize = 8;

void AppendUtf16(std::vector<uint8_t>& block, const std::u16string& text) {
  for (char16_t unit : text) {
    uint8_t bytes[2];
    Common::PutLE16(bytes, static_cast<uint16_t>(unit));
    block.insert(block.end(), bytes, bytes + 2);
  }
  block.push_back(0);
  block.push_back(0);
}

}  // namespace

bool BuildMessageFile(const MessageSource& table, std::vector<uint8_t>& file, std::string& why) {
  const MessageEntries& entries = table.entries;
  const size_t count = entries.size();
  std::vector<uint8_t> block;
  std::vector<uint32_t> offsets(count, 0);

  // Offset 0: the one empty text every unlisted or empty entry points at.
  AppendUtf16(block, std::u16string());
  std::map<std::u16string, uint32_t> shared;
  shared.emplace(std::u16string(), 0);
  std::map<std::string, uint32_t> sharedNarrow;

  for (size_t i = 0; i < count; ++i) {
    if (!entries[i] || entries[i]->empty()) continue;
    const std::string& text = *entries[i];
    // Worst case of either form: two bytes per input byte plus terminator and pad.
    if (static_cast<uint64_t>(block.size()) + static_cast<uint64_t>(text.size()) * 2 + 4 >
        UINT32_MAX) {
      why = "the text block grows beyond 4 GiB";
      return false;
    }
    if (table.narrow[i]) {
      // Read back as C strings; the NULs inside stay as written.
      auto same = sharedNarrow.find(text);
      if (same != sharedNarrow.end()) {
        offsets[i] = same->second;
        continue;
      }
      offsets[i] = static_cast<uint32_t>(block.size());
      sharedNarrow.emplace(text, offsets[i]);
      block.insert(block.end(), text.begin(), text.end());
      block.push_back(0);
      if (block.size() % 2 != 0) block.push_back(0);
      continue;
    }
    std::u16string wide;
    if (!Utf8ToUtf16Strict(text, wide)) {
      why = "entry " + std::to_string(i) + " is not valid UTF-8";
      return false;
    }
    if (wide.find(u'\0') != std::u16string::npos) {
      // A NUL would silently cut the text where the reader stops.
      why = "entry " + std::to_string(i) + " holds \\0, which only 8-bit entries may";
      return false;
    }
    auto found = shared.find(wide);
    if (found != shared.end()) {
      offsets[i] = found->second;
      continue;
    }
    offsets[i] = static_cast<uint32_t>(block.size());
    shared.emplace(wide, offsets[i]);
    AppendUtf16(block, wide);
  }

  const size_t tableSize = 4 * count;
  if (static_cast<uint64_t>(kHeaderSize) + static_cast<uint64_t>(count) * 4 + block.size() >
      UINT32_MAX) {
    why = "the message file grows beyond 4 GiB";
    return false;
  }
  file.assign(kHeaderSize + tableSize, 0);
  Common::PutLE32(&file[0], static_cast<uint32_t>(count));
  Common::PutLE32(&file[4], static_cast<uint32_t>(block.size()));
  for (size_t i = 0; i < count; ++i) Common::PutLE32(&file[kHeaderSize + 4 * i], offsets[i]);
  file.insert(file.end(), block.begin(), block.end());
  return true;
}

}  // namespace MsgZip
