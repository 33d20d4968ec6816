// A restored system's boot-loader configuration over fuzzed text, read as
// GRUB legacy, GRUB 2 or ELILO: entries walked, devices moved into root
// commands, root= and resume= rewritten, options removed, the file
// references moved and the text saved into a file in memory. Invariants:
// nothing but Common::Error escapes; a second walk finds the entries of the
// first; a second save succeeds; the saved text of an input without CR or
// NUL reloads to the same entries with the same kernel paths (one a removal
// may have left without its image may be missing); reading stays inside the
// text (the sanitizers see to that).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "mount/unixtree/memory_file.h"

using namespace RestoreAnywhere;

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

// The file stays the configuration's; its bytes are read after a save.
std::unique_ptr<LinuxBoot> Load(const std::string& text, Common::MemoryFile*& memory) {
  memory = CreateMemoryFile();
  uint32_t count = 0;
  if (!text.empty()) memory->Write(text.data(), static_cast<uint32_t>(text.size()), count);
  memory->Seek(0);
  std::unique_ptr<rio_file> file(memory);
  try {
    return CreateLinuxBoot(file, nullptr, u"");
  } catch (const Common::Error& e) {
    Check(e.Code() == kBootConfigFailed);
    Check(!file);
    return nullptr;
  }
}

std::vector<BootEntryPtr> Walk(LinuxBoot& boot) {
  std::vector<BootEntryPtr> entries;
  try {
    for (std::unique_ptr<BootEntriesIterator> it = boot.GetBootEntries(); it->IsValid(); it->Next())
      entries.push_back(it->Current());
  } catch (const Common::Error& e) {
    Check(e.Code() == kBootConfigFailed);
  }
  return entries;
}

std::string Contents(Common::MemoryFile& file) {
  const uint8_t* data = file.Data();
  const uint64_t size = file.GetSize();
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Common::MemoryFile* memory = nullptr;
  std::unique_ptr<LinuxBoot> boot = Load(text, memory);
  if (!boot) return 0;
  // The first walk moves devices into root commands; the second sees them
  // moved and must find the same entries.
  const std::vector<BootEntryPtr> first = Walk(*boot);
  const std::vector<BootEntryPtr> entries = Walk(*boot);
  Check(first.size() == entries.size());
  std::vector<std::string> kernels;
  // Entries a removal may have left without their image.
  std::vector<bool> mayLose;
  for (const BootEntryPtr& entry : entries) {
    entry->GetTitle();
    entry->GetInitrdPath();
    entry->IsModuleKernel();
    bool lost = false;
    const std::string root = entry->GetRootParameter();
    const std::string resume = entry->GetResumeParameter();
    try {
      GrubLocation location = entry->GetRootLocation();
      if (location.kind == kLocationBios) location.partition = location.partition == 0 ? 1 : location.partition - 1;
      entry->SetRootLocation(location);
      // A logical volume named by dashes alone (LVM allows no name that
      // starts with one) writes a device name whose separator reads as
      // part of the doubled dashes: the entry then has no root.
      if (location.kind == kLocationLvm && !location.lv.empty() && location.lv[0] == '-') lost = true;
      entry->SetRootParameter("/dev/sdz" + std::to_string(root.size() % 10));
      entry->SetResumeParameter(resume.empty() ? "" : "UUID=" + resume);
      // Removals that keep the entry whole: the image and "ro" stay.
      const std::string path = entry->GetKernelPath();
      const bool keepsTwo = entry->IsEliloEntry() ||
                            (entry->HasKernelParameter("ro") && path.compare(0, 2, "ro") != 0 &&
                             path.compare(0, 5, "quiet") != 0 && path.compare(0, 6, "rd_NO_") != 0);
      if (keepsTwo) {
        const bool removes = entry->HasKernelParameter("quiet") || entry->HasKernelParameter("rd_NO_");
        entry->RemoveKernelParameter("quiet");
        entry->RemoveKernelParameter("rd_NO_");
        Check(!entry->HasKernelParameter("rd_NO_"));
        // The image reference goes too when it starts with the prefix. Its
        // path is what follows the last ')', so with a device part the
        // guard above cannot see it ("rd_NO_()" has no path, and the next
        // parameter "ro(hd1,2)" none either): such a removal may have
        // taken the image.
        lost = lost || entry->GetKernelPath() != path || (removes && text.find(')') != std::string::npos);
      }
    } catch (const Common::Error&) {
    }
    kernels.push_back(entry->GetKernelPath());
    mayLose.push_back(lost);
  }
  GrubLocation splash = boot->GetSplashImageLocation();
  boot->GetGfxMenuLocation();
  if (splash.kind == kLocationBios) {
    splash.disk += 1;
    boot->SetSplashImageLocation(splash);
  }
  boot->ReplaceUefiDevice(splash, splash);
  const Common::Error saved = boot->Save();
  if (saved.Failed()) {
    Check(saved.Code() == kBootConfigSaveFailed);
    return 0;
  }
  Check(!boot->Save().Failed());
  // A CR before a line end, or a line cut at a NUL, does not read back as
  // it was written.
  if (text.find_first_of(std::string("\r\0", 2)) != std::string::npos) return 0;
  Common::MemoryFile* again = nullptr;
  std::unique_ptr<LinuxBoot> reloaded = Load(Contents(*memory), again);
  Check(reloaded != nullptr);
  const std::vector<BootEntryPtr> back = Walk(*reloaded);
  // Every entry reads back in order with its kernel path, except that one
  // which may have lost its image need not read back as an entry at all,
  // and if it does, what now stands first is read as its image (a
  // parameter "=x" reads as "x"): reach[j] says the entries so far can give
  // the first j read back.
  std::vector<bool> reach(back.size() + 1, false);
  reach[0] = true;
  for (size_t i = 0; i < kernels.size(); ++i) {
    std::vector<bool> next(back.size() + 1, false);
    for (size_t j = 0; j <= back.size(); ++j) {
      if (!reach[j]) continue;
      if (mayLose[i]) next[j] = true;
      if (j < back.size() && (mayLose[i] || back[j]->GetKernelPath() == kernels[i])) next[j + 1] = true;
    }
    reach.swap(next);
  }
  Check(reach[back.size()]);
  return 0;
}
