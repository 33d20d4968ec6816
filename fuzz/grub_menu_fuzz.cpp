// The menu reader and the root lookups over fuzzed text, as detected.
// Invariants: a root text is a piece of the input; the model holds no more
// entries than the input has bytes (plus one); a lookup is asked only with
// the root text after a known prefix, a piece of the input; the reader reads
// nothing outside the input (the sanitizers see to that) and the fake set is
// never asked to change anything.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "boot/detect/grub_os_enumerator.h"
#include "boot/grub/grub_config.h"

namespace {

void Check(bool held) {
  if (!held) std::abort();
}

// Answers every lookup with nothing, and checks what it is asked.
class WatchingSet : public qir::PartitionSet {
 public:
  // GRUB 2's quotes and escapes join pieces, so there a key is only
  // shorter than the input.
  WatchingSet(const std::string& input, bool exact) : input_(input), exact_(exact) {}
  void AddPartition(const boost::shared_ptr<qir::partition_info>&) override { std::abort(); }
  void AddDisk(const boost::shared_ptr<qir::disk_info>&) override { std::abort(); }
  void AddDisks(qir::disk_iterator&) override { std::abort(); }
  std::list<boost::shared_ptr<qir::partition_info>> GetEtcIssuePartitions() override { return {}; }
  std::list<boost::shared_ptr<qir::partition_info>> GetSwapPartitions() override { return {}; }
  boost::shared_ptr<qir::partition_info> FindByIdentifier(const qir::partition_identifier&) override { return {}; }
  boost::shared_ptr<qir::partition_info> FindByTextA(const std::string& key) override { return Seen(key); }
  boost::shared_ptr<qir::partition_info> FindByFileSystemUuid(const std::string& key) override { return Seen(key); }
  boost::shared_ptr<qir::partition_info> FindByLinuxName(const std::string& key) override { return Seen(key); }

 private:
  const std::string& input_;
  bool exact_;
  boost::shared_ptr<qir::partition_info> Seen(const std::string& key) {
    Check(key.size() <= input_.size());
    if (exact_) Check(input_.find(key) != std::string::npos);
    return {};
  }
};

void Walk(const std::string& input, Grub::Config& config) {
  size_t entries = 0;
  const Grub::ConfigType type = static_cast<Grub::ConfigType>(config.GetDialect());
  // GRUB 2's and ELILO's quotes are taken away from a root.
  WatchingSet set(input, type == Grub::kGrubLegacy);
  for (auto it = config.Begin(); it != config.End(); ++it) {
    ++entries;
    Check(*it != nullptr);
    if ((*it)->GetType() != Grub::kMenuEntry) continue;
    Grub::MenuEntry& entry = static_cast<Grub::MenuEntry&>(**it);
    std::string root;
    try {
      root = qir::FindRootParameter(type, entry);
    } catch (const Common::Error& error) {
      Check(error.Code() == Grub::Codes::kNotFound || error.Code() == Grub::Codes::kNotOneArgument);
      continue;
    }
    if (root.empty()) continue;
    // Quotes and escapes only take bytes away.
    if (type == Grub::kGrubLegacy) Check(input.find(root) != std::string::npos);
    Check(!qir::FindRootPartition(set, root));
  }
  Check(entries <= input.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000000) return 0;
  // A copy of exactly the input's size, so a read past it is caught.
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
  const std::string input(text.get(), size);
  boost::shared_ptr<Grub::Config> config;
  if (!Grub::LoadConfigFromText(input, config).Failed()) Walk(input, *config);
  Check(config != nullptr);
  return 0;
}
