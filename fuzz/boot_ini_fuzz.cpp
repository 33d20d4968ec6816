// boot.ini read and replaced in a directory in memory that holds any mix
// of boot.ini, boot.new and boot.old with fuzzed texts. Invariants: the
// read gives boot.ini's text, else boot.new's, else boot.old's; a
// replacement then reads back exactly and leaves boot.ini alone in the
// directory; nothing is written outside it. The parser then walks the
// replacement's entries and runs every edit with fuzzed values: after
// each, the file holds exactly the parser's text, and the entries stay as
// many as they were.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_ini_file.h"
#include "boot/bootcfg/boot_ini_parser.h"
#include "tests/fakes/fake_memory_tree.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

void Put(rio_dir& root, const char16_t* name, const std::string& text) {
  std::unique_ptr<ro_file> file(root.CreateFile(name, false, nullptr));
  Check(file != nullptr);
  uint32_t put = 0;
  if (!text.empty()) file->Write(text.data(), static_cast<uint32_t>(text.size()), put);
  Check(put == text.size());
}

// Edit values drawn from the input's first bytes, again and again.
class Values {
 public:
  Values(const uint8_t* data, size_t size) : data_(data), size_(size < 16 ? size : 16) {}
  uint32_t Next() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (size_ ? data_[at_++ % size_] : 0);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

size_t CountEntries(qir::nt_boot_parser& parser) {
  std::unique_ptr<qir::nt_boot_iterator> it(parser.CreateIterator());
  Check(it != nullptr);
  size_t n = 0;
  for (; it->IsValid(); it->Next()) ++n;
  Check(it->CreateEntry() == nullptr);
  return n;
}

void EditEverything(rio_dir& root, const std::shared_ptr<Fakes::PagedMemoryTree>& tree, Values values) {
  boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&root);
  Check(parser != nullptr);
  auto& own = static_cast<qir::bootini_parser_impl&>(*parser);
  auto file = [&] {
    auto inode = tree->Find(u"boot.ini");
    Check(inode != nullptr);
    return inode->Content();
  };
  Check(file() == own.Text());
  const size_t entries = CountEntries(*parser);
  std::vector<std::unique_ptr<qir::nt_boot_entry>> held;
  {
    std::unique_ptr<qir::nt_boot_iterator> it(parser->CreateIterator());
    for (; it->IsValid() && held.size() < 64; it->Next()) held.emplace_back(it->CreateEntry());
  }
  for (const auto& entry : held) {
    qir::BootDeviceInfo info;
    entry->GetDevice(qir::kOsDevice, info);
    entry->GetName();
    entry->GetSystemRoot();
    entry->GetBootSectorFile();
    entry->IsWindowsEntry();
    entry->IsBootSectorEntry();
  }
  parser->GetDefaultEntry();
  parser->GetLoaderKind();
  for (size_t round = 0; round < held.size() * 2 + 2 && round < 32; ++round) {
    const uint32_t pick = values.Next();
    qir::nt_boot_entry* entry = held.empty() ? nullptr : held[pick % held.size()].get();
    switch ((pick >> 8) % 8) {
      case 0:
        if (entry) {
          qir::BootDeviceInfo info;
          const uint32_t fields = values.Next();
          info.hasBiosDrive = fields & 1;
          info.biosDrive = values.Next();
          info.hasPartitionNumber = fields & 2;
          info.partitionNumber = values.Next();
          info.hasDiskSignature = fields & 4;
          info.diskSignature = values.Next();
          info.hasPartitionStart = fields & 8;
          entry->SetDevice(fields >> 8 & 3, info);
        }
        break;
      case 1:
        if (entry) parser->SetDefault(*entry);
        break;
      case 2:
        if (entry) parser->SetDefaultSavingOld(*entry);
        break;
      case 3:
        parser->RestoreDefault();
        break;
      case 4:
        parser->SetTimeout(values.Next());
        break;
      case 5:
        parser->SetTimeoutSavingOld(values.Next());
        break;
      case 6:
        parser->RestoreTimeout();
        break;
      default:
        parser->GetDefaultEntry();
        break;
    }
    Check(file() == own.Text());
    Check(CountEntries(*parser) == entries);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every matching line is its own write of the whole text: kept small.
  if (size < 1 || size > 8192) return 0;
  // The first byte says which files there are; the rest holds their texts
  // and the replacement, cut at NUL bytes.
  const uint8_t present = data[0];
  std::string pieces[4];
  size_t piece = 0;
  for (size_t at = 1; at < size; ++at) {
    if (data[at] == 0 && piece < 3) {
      ++piece;
      continue;
    }
    pieces[piece].push_back(static_cast<char>(data[at]));
  }
  auto tree = std::make_shared<Fakes::PagedMemoryTree>();
  Fakes::PagedDirectory root(tree, u"");
  const char16_t* names[3] = {u"boot.ini", u"boot.new", u"boot.old"};
  for (int i = 0; i < 3; ++i)
    if (present & (1u << i)) Put(root, names[i], pieces[i]);

  std::string text = "untouched";
  const bool read = qir::ReadBootIni(root, text);
  const int expected = (present & 1) ? 0 : (present & 2) ? 1 : (present & 4) ? 2 : -1;
  Check(read == (expected >= 0));
  Check(read ? text == pieces[expected] : text == "untouched");
  if (!read) return 0;

  Check(qir::WriteBootIni(root, pieces[3]));
  std::string again;
  Check(qir::ReadBootIni(root, again));
  Check(again == pieces[3]);
  for (const auto& path : tree->Paths()) Check(path.empty() || path == u"boot.ini");
  EditEverything(root, tree, Values(data, size));
  for (const auto& path : tree->Paths()) Check(path.empty() || path == u"boot.ini");
  return 0;
}
