#include "boot/activation/uefi_configuration.h"

#include "common/line_tag.h"

namespace LoaderActivator {
namespace {

constexpr uint32_t kGptScheme = 8;
constexpr uint32_t kDynamicPartitionType = 0x42;

Common::Error NotBuilt(uint64_t tag, const Common::Error& reason = Common::Error()) {
  Common::Error error(tag, kConfigurationNotBuilt);
  if (reason.Failed()) error.SetReason(reason);
  return error;
}

}  // namespace

Common::Error LocationOf(const boost::shared_ptr<qir::partition_info>& partition, const std::u16string& path,
                         Builder::FileLocation& out) {
  if (!partition) return Common::Error(COMMON_LINE_TAG, kNoPartitionGuid);
  const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
  const uint32_t scheme = disk ? disk->get_scheme_type() : 0;
  const uint32_t type = disk ? partition->get_partition_type() : 0;
  if (scheme != kGptScheme && type != kDynamicPartitionType) return Common::Error(COMMON_LINE_TAG, kNoPartitionGuid);
  partition->get_partition_guid().ToBytes(out.partitionGuid);
  out.path = path;
  for (char16_t& c : out.path)
    if (c == u'\\') c = u'/';
  return Common::Error();
}

Common::Error BuildConfiguration(i_file* menuTemplate, const Builder::FileLocation& kernel,
                                 const Builder::FileLocation& ramdisk, const std::string& arguments,
                                 boost::shared_ptr<Builder::UefiConfigurationFile>& out) {
  out.reset(new Builder::UefiConfigurationFile());
  boost::shared_ptr<Builder::MenuAction> menu;
  if (menuTemplate != nullptr) {
    const Common::Error loaded = Builder::LoadMenu(menu, *menuTemplate);
    if (loaded.Failed()) return NotBuilt(COMMON_LINE_TAG, loaded);
  }
  boost::shared_ptr<Builder::LoadKernelAction> load(new Builder::LoadKernelAction());
  Common::Error e = load->SetKernel(kernel, arguments);
  if (!e.Failed()) e = load->AddRamdisk(ramdisk);
  if (e.Failed()) return NotBuilt(COMMON_LINE_TAG, e);
  out->AddJob(boost::shared_ptr<Builder::Action>(new Builder::RemoveFakeBootNextJob()));
  if (!menu) {
    out->main = load;
    return Common::Error();
  }
  const uint32_t count = menu->GetEntryCount();
  if (count == 0) return NotBuilt(COMMON_LINE_TAG);
  const boost::shared_ptr<Builder::Action> chain(new Builder::ChainLoadAction());
  for (uint32_t i = 0; i < count; ++i) {
    const boost::shared_ptr<Builder::MenuEntry> entry = menu->GetEntry(i);
    if (!entry->action) {
      entry->action = i + 1 == count ? chain : boost::shared_ptr<Builder::Action>(load);
      continue;
    }
    if (entry->action->Element().name == "Chainload") continue;
    const boost::shared_ptr<Builder::LoadKernelAction> other =
        boost::dynamic_pointer_cast<Builder::LoadKernelAction>(entry->action);
    if (!other) continue;
    e = other->SetKernel(kernel, std::string());
    if (!e.Failed()) e = other->AddRamdisk(ramdisk);
    if (e.Failed()) return NotBuilt(COMMON_LINE_TAG, e);
  }
  out->main = menu;
  return Common::Error();
}

}  // namespace LoaderActivator
