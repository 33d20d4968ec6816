#include "tools/inspect/os_records.h"

#include <string>
#include <vector>

#include "boot/detect/os_information.h"
#include "boot/qir/os_detection.h"
#include "boot/workspace/zo2_computer_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "common/text.h"

namespace Inspect {
namespace {

struct Place {
  bool known = false;
  std::string image;
  uint32_t number = 0;
  uint64_t start = 0;
};

Place PlaceOf(const boost::shared_ptr<qir::partition_info>& partition, const std::map<uint32_t, std::string>& images) {
  Place place;
  if (!partition) return place;
  place.known = true;
  place.number = partition->get_linux_number();
  place.start = partition->get_start();
  const boost::shared_ptr<qir::disk_info> disk = partition->get_disk();
  const boost::shared_ptr<qir::disk_identifier> id = disk ? disk->get_identifier() : nullptr;
  const qir::zo2_disk_identifier* engine = dynamic_cast<const qir::zo2_disk_identifier*>(id.get());
  if (engine != nullptr) {
    const auto found = images.find(engine->GetHandle().GetNumber());
    if (found != images.end()) place.image = found->second;
  }
  return place;
}

std::string KeyOf(uint32_t code) {
  for (uint32_t i = 0; const qir::OsTypeEntry* row = qir::GetOsTypeEntry(i); ++i)
    if (row->code == code) return Common::ToUtf8(row->key);
  return std::string();
}

std::string PlaceJson(const Place& place) {
  if (!place.known) return "null";
  return "{\"image\": " + (place.image.empty() ? std::string("null") : Common::JsonString(place.image)) +
         ", \"partition\": " + std::to_string(place.number) + ", \"start\": " + std::to_string(place.start) + "}";
}

std::string PlaceText(const Place& place) {
  if (!place.known) return "none";
  return (place.image.empty() ? std::string("?") : place.image) + " partition " + std::to_string(place.number) +
         " start " + std::to_string(place.start);
}

std::string MountsJson(const std::vector<std::pair<Place, std::string>>& mounts) {
  std::string out = ", \"mounts\": [";
  for (size_t i = 0; i < mounts.size(); ++i) {
    const std::string place = PlaceJson(mounts[i].first);
    out += (i ? ", " : "") + place.substr(0, place.size() - 1) + ", \"path\": " + Common::JsonString(mounts[i].second) +
           "}";
  }
  return out + "]";
}

std::string MountsText(const std::vector<std::pair<Place, std::string>>& mounts) {
  std::string out;
  for (const auto& mount : mounts) out += "\n  mount " + mount.second + " " + PlaceText(mount.first);
  return out;
}

// What a Windows record's own registry gives the partitions; none for
// another kind or a registry that cannot be read.
std::vector<std::pair<Place, std::string>> MountsOf(qir::os_info& os, const std::map<uint32_t, std::string>& images) {
  std::vector<std::pair<Place, std::string>> mounts;
  if (!qir::IsWindowsOs(os.GetOsType())) return mounts;
  try {
    for (const boost::shared_ptr<qir::MountedPartition>& mounted : os.GetMountedPartitions())
      if (mounted) mounts.emplace_back(PlaceOf(mounted->GetPartition(), images), Common::ToUtf8(mounted->GetMountName()));
  } catch (const Common::Error&) {
  }
  return mounts;
}

}  // namespace

int PrintOsRecords(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer, const std::map<uint32_t, std::string>& images,
                   bool json, std::ostream& out) {
  // Looking only: the workspace's computer allows no write.
  const boost::shared_ptr<qir::computer_info> info(new qir::zo2_computer_info(computer, true, 0));
  const boost::shared_ptr<qir::os_iterator> records = qir::CreateOsIterator(info, qir::DiskFilter());
  std::vector<std::string> lines;
  for (; records->IsValid(); records->Next()) {
    const boost::shared_ptr<qir::os_info> os = records->Current();
    if (!os) continue;
    const Place boot = PlaceOf(os->GetBootPartition(), images);
    const Place system = PlaceOf(os->GetSystemPartition(), images);
    const std::string name = Common::ToUtf8(os->GetName());
    const std::string root = Common::ToUtf8(os->GetSystemRoot());
    const std::string config = Common::ToUtf8(os->GetBootConfigPath());
    std::string swapJson;
    std::string swapText;
    for (const boost::shared_ptr<qir::partition_info>& swap : os->GetSwapPartitions()) {
      swapJson += (swapJson.empty() ? "" : ", ") + PlaceJson(PlaceOf(swap, images));
      swapText += "\n  swap " + PlaceText(PlaceOf(swap, images));
    }
    if (json) {
      lines.push_back("{\"type\": " + std::to_string(os->GetOsType()) + ", \"key\": " +
                      Common::JsonString(KeyOf(os->GetOsType())) + ", \"name\": " + Common::JsonString(name) +
                      ", \"boot\": " + PlaceJson(boot) + ", \"system\": " + PlaceJson(system) +
                      ", \"root\": " + Common::JsonString(root) + ", \"config\": " + Common::JsonString(config) +
                      MountsJson(MountsOf(*os, images)) + ", \"swap\": [" + swapJson + "]}");
    } else {
      lines.push_back("os type " + std::to_string(os->GetOsType()) + " (" + KeyOf(os->GetOsType()) + ") " + name +
                      "\n  boot " + PlaceText(boot) + "\n  system " + PlaceText(system) + (root.empty() ? "" : " " + root) +
                      (config.empty() ? "" : "\n  config " + config) + swapText + MountsText(MountsOf(*os, images)));
    }
  }
  if (json) {
    out << "[";
    for (size_t i = 0; i < lines.size(); ++i) out << (i ? ",\n " : "\n ") << lines[i];
    out << (lines.empty() ? "]\n" : "\n]\n");
  } else {
    for (const std::string& line : lines) out << line << "\n";
  }
  return 0;
}

}  // namespace Inspect
