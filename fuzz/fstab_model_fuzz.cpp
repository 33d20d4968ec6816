// The fstab model over fuzzed text: entries indexed, each device field
// sorted by its form, entries rewritten and added, a change id set and the
// text saved into a file in memory. Invariants: only the fstab's own error
// escapes the entry operations; a rewritten entry reads back as written
// when its texts hold no blank or "#"; the saved text reloads to the same
// entries; reading stays inside the text (the sanitizers see to that).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/fs_spec.h"
#include "boot/restore_linux/fstab_model.h"
#include "mount/unixtree/memory_file.h"

using namespace RestoreAnywhere;

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

std::unique_ptr<FstabConfig> Load(const std::string& text, Common::MemoryFile*& memory) {
  memory = CreateMemoryFile();
  uint32_t count = 0;
  if (!text.empty()) memory->Write(text.data(), static_cast<uint32_t>(text.size()), count);
  memory->Seek(0);
  std::unique_ptr<rio_file> file(memory);
  return FstabConfig::Create(file, nullptr, u"");
}

bool Plain(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0')
      return false;
  return true;
}

bool Same(const FstabEntry& a, const FstabEntry& b) {
  return a.device == b.device && a.mountPoint == b.mountPoint && a.type == b.type && a.options == b.options &&
         a.dump == b.dump && a.pass == b.pass;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Common::MemoryFile* memory = nullptr;
  std::unique_ptr<FstabConfig> fstab = Load(text, memory);
  uint32_t count = 0;
  try {
    count = fstab->GetEntryCount();
  } catch (const FstabInvalidFileFormatError& e) {
    Check(e.Code() == 0x1D02BD && e.Reason().Code() == 0x1D02BC);
    return 0;
  }
  std::vector<FstabEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    FstabEntry entry = fstab->GetEntry(i);
    const FSSpecHelper spec(entry.device);
    Check(spec.GetSpec() == entry.device);
    if (spec.GetKind() == FSSpecHelper::Uuid || spec.GetKind() == FSSpecHelper::DiskByUuid) {
      entry.device = "UUID=" + spec.GetUUID();
    } else if (spec.GetKind() == FSSpecHelper::Label || spec.GetKind() == FSSpecHelper::DiskByLabel) {
      entry.device = "LABEL=" + spec.GetLabel();
    } else {
      try {
        spec.GetUUID();
        Check(false);
      } catch (const Common::Error& e) {
        Check(e.Code() == 0x1D0002);
      }
    }
    fstab->SetEntry(i, entry);
    if (Plain(entry.device) && Plain(entry.type) && Plain(entry.options) && entry.mountPoint.find('#') == std::string::npos &&
        entry.mountPoint.find_first_of("\t\n\v\f\r") == std::string::npos && !entry.mountPoint.empty() &&
        entry.mountPoint.find("\\040") == std::string::npos && entry.mountPoint.find('\0') == std::string::npos) {
      Check(Same(fstab->GetEntry(i), entry));
      entries.push_back(entry);
    } else {
      entries.clear();
      count = 0;
      break;
    }
  }
  // An entry line that holds the change-id prefix (in its comment) is the
  // line SetChangeId replaces.
  if (text.find(kFstabChangeIdPrefix) != std::string::npos) count = 0;
  if (count > 0) fstab->SaveEntryLine(0);
  fstab->SetChangeId("ID");
  Check(fstab->GetChangeId() == "ID");
  if (fstab->Save().Failed()) return 0;
  if (count == 0) return 0;
  const uint8_t* saved = memory->Data();
  const std::string back(reinterpret_cast<const char*>(saved), static_cast<size_t>(memory->GetSize()));
  Common::MemoryFile* again = nullptr;
  std::unique_ptr<FstabConfig> reloaded = Load(back, again);
  Check(reloaded->GetEntryCount() == entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) Check(Same(reloaded->GetEntry(i), entries[i]));
  Check(reloaded->GetChangeId() == "ID");
  return 0;
}
