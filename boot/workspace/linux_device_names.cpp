#include "boot/workspace/linux_device_names.h"

#include <cstdint>
#include <set>
#include <tuple>

#include "boot/detect/detection_trace.h"
#include "common/format_message.h"
#include "common/message_table.h"
#include "common/serialization/xml_tag.h"

namespace qir {

namespace {

constexpr uint32_t kIdeBus = 3;
constexpr int32_t kLastNamedBus = 12;
constexpr uint32_t kDeviceNameMessage = 4578;

// Up to the first NUL, each unit's low byte.
std::string Narrow(const std::u16string& text) {
  return xml_parser::NarrowText(text.substr(0, text.find(u'\0')));
}

using Position = std::tuple<uint32_t, uint32_t, uint32_t>;

Position PositionOf(const disk_info& disk) {
  return Position(disk.get_position_a(), disk.get_position_b(), disk.get_position_c());
}

}  // namespace

std::string GetLinuxDeviceName(const partition_info& partition) {
  const std::u16string path = partition.get_text_b();
  if (path.size() > 5 && path.compare(0, 5, u"/dev/") == 0) return Narrow(path.substr(5));
  return GetLinuxPartitionName(partition);
}

std::string GetLinuxPartitionName(const partition_info& partition) {
  const std::u16string stored = partition.get_text_c();
  if (!stored.empty()) return Narrow(stored);
  return GuessLinuxPartitionName(partition);
}

std::string GuessLinuxPartitionName(const partition_info& partition) {
  const boost::shared_ptr<disk_info> disk = partition.get_disk();
  if (!disk) return std::string();
  std::string name = GuessLinuxDiskName(*disk);
  if (name.empty()) return name;
  const uint32_t number = partition.get_linux_number();
  if (number == 0) return std::string();
  name += std::to_string(number);
  TraceLinuxDeviceName(name);
  return name;
}

std::string GuessLinuxDiskName(const disk_info& disk) {
  const uint32_t bus = disk.get_bus_kind();
  if (static_cast<int32_t>(bus) > kLastNamedBus) return std::string();
  std::string name;
  if (bus == kIdeBus) {
    const uint32_t slot = 4 * disk.get_position_a() + 2 * disk.get_position_b() + disk.get_position_c();
    name = "hd";
    name += static_cast<char>(static_cast<uint8_t>('a' + slot));
  } else {
    // The disk's rank among the positions its computer's disks (of its own
    // container, when it has one) hold.
    std::set<Position> positions;
    const boost::shared_ptr<computer_info> computer = disk.get_computer();
    const boost::shared_ptr<disk_iterator> disks = computer ? computer->get_disks() : boost::shared_ptr<disk_iterator>();
    const boost::shared_ptr<disk_identifier> container = disk.get_container();
    if (disks) {
      for (; disks->is_valid(); disks->next()) {
        const boost::shared_ptr<disk_info> other = disks->get();
        if (!other) continue;
        if (container) {
          const boost::shared_ptr<disk_identifier> own = other->get_container();
          if (!own || !own->equals(*container)) continue;
        }
        positions.insert(PositionOf(*other));
      }
    }
    const auto at = positions.find(PositionOf(disk));
    if (at != positions.end()) {
      const size_t rank = static_cast<size_t>(std::distance(positions.begin(), at));
      name = "sd";
      name += static_cast<char>(static_cast<uint8_t>('a' + rank));
    }
  }
  TraceLinuxDeviceName(name);
  return name;
}

void TraceLinuxDeviceName(const std::string& name) {
  Fdisk::FormatMessage text(Common::Msg(kDeviceNameMessage));
  text << xml_parser::WidenText(name);
  DebugTrace("%s", Narrow(text).c_str());
}

}  // namespace qir
