/*
 * Turns a detected loader's menu into Linux records, one for each root partition found. Enumerate
 * checks that there is a configuration to read, lets Collect fill an iterator and rewinds it
 * before handing it over. Collect first reads the menu entries out of the configuration file and
 * releases what it opened for that, then resolves the entries' roots through the partition set and
 * appends the records. A Common::Error thrown on the way ends in Enumerate, which traces it and
 * answers an empty iterator.
 */
#include "boot/detect/grub_os_enumerator.h"

#include <list>
#include <vector>

#include "boot/detect/detection_trace.h"
#include "boot/detect/os_information.h"
#include "boot/detect/os_iterators.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace qir {
namespace {

constexpr uint32_t kGrubFileNotFoundMessage = 4613;
constexpr int32_t kGrubWarningLevel = 3;
class GrubOsEnumeratorImpl : public GrubOsEnumerator {
 public:
  GrubOsEnumeratorImpl(const boost::shared_ptr<GrubLoader>& loader, const boost::shared_ptr<PartitionSet>& partitions)
      : loader_(loader), partitions_(partitions) {}

  std::unique_ptr<os_iterator> Enumerate() override {
    std::unique_ptr<OsIteratorImpl> records(new OsIteratorImpl());
    if (!loader_ || !loader_->HasConfiguration() || !loader_->GetConfigPartition()) {
      records->Rewind();
      return std::unique_ptr<os_iterator>(records.release());
    }
    try {
      Collect(*records);
    } catch (const Common::Error& error) {
      Common::TraceError(kGrubWarningLevel, error);
      // Collect may have appended some records before it threw; a new iterator drops them, so an
      // error never gives a partial list.
      records.reset(new OsIteratorImpl());
    }
    records->Rewind();
    return std::unique_ptr<os_iterator>(records.release());
  }

 private:
  boost::shared_ptr<GrubLoader> loader_;
  boost::shared_ptr<PartitionSet> partitions_;

  void Collect(OsIteratorImpl& records) {
    const boost::shared_ptr<partition_info> configPartition = loader_->GetConfigPartition();
    const std::string path = loader_->GetConfigPath();
    std::vector<boost::shared_ptr<Grub::MenuEntry>> entries;
    Grub::ConfigType type = Grub::kGrub2;
    {
      // The configuration's root is gone before any lookup mounts.
      OwnedDirHandle handle(configPartition);
      // Declared after the handle, so the file is released before the root it was opened from.
      std::unique_ptr<ri_file> file(OpenPathOnPartition(handle, path));
      if (!file) throw MakeErrorWithArgument(COMMON_LINE_TAG, kFileNotFoundCode, Common::Msg(kGrubFileNotFoundMessage), path);
      boost::shared_ptr<Grub::Config> config;
      RaiseGrubError(Grub::LoadConfig(*file, config));
      for (auto position = config->Begin(); position != config->End(); ++position) {
        if ((*position)->GetType() != Grub::kMenuEntry) continue;
        // The static cast relies on the type test above it.
        entries.push_back(boost::static_pointer_cast<Grub::MenuEntry>(*position));
      }
      type = static_cast<Grub::ConfigType>(config->GetDialect());
    }
    // Follows the menu's order; two entries that name the same partition put it here twice and
    // give two records.
    std::list<boost::shared_ptr<partition_info>> systems;
    if (partitions_) {
      std::vector<std::string> roots;
      for (const boost::shared_ptr<Grub::MenuEntry>& entry : entries) {
        // For ELILO this throws when an entry has no root, which ends the whole enumeration and
        // not just that entry.
        std::string root = FindRootParameter(type, *entry);
        if (!root.empty()) roots.push_back(std::move(root));
      }
      for (const std::string& root : roots) {
        const boost::shared_ptr<partition_info> partition = FindRootPartition(*partitions_, root);
        if (partition) systems.push_back(partition);
      }
      // The candidates stand in only when no root at all was resolved; a single resolved entry is
      // enough to keep them out.
      if (systems.empty()) systems = partitions_->GetRootCandidates();
    }
    const std::list<boost::shared_ptr<partition_info>> swap =
        partitions_ ? partitions_->GetSwapPartitions() : std::list<boost::shared_ptr<partition_info>>();
    const std::u16string widePath = WidenGrubBytes(path);
    for (const boost::shared_ptr<partition_info>& system : systems) {
      boost::shared_ptr<os_info_impl> record(new os_info_impl(kOsTypeLinux));
      record->SetBootPartition(configPartition);
      record->SetSystemPartition(system);
      record->SetBootConfigPath(widePath);
      // Every record gets the same swap partitions, since the menu is not asked which system uses
      // which.
      if (!swap.empty()) record->SetSwapPartitions(PartitionList(swap.begin(), swap.end()));
      records.Append(record);
    }
  }
};

}  // namespace

boost::shared_ptr<GrubOsEnumerator> CreateGrubOsEnumerator(const boost::shared_ptr<GrubLoader>& loader,
                                                           const boost::shared_ptr<PartitionSet>& partitions) {
  return boost::shared_ptr<GrubOsEnumerator>(new GrubOsEnumeratorImpl(loader, partitions));
}

}  // namespace qir
