#include "boot/detect/os_information.h"

#include <mutex>

#include "common/line_tag.h"
#include "common/message_table.h"

namespace qir {
namespace {

constexpr uint32_t kNoText = 0;

struct OsTypeRow {
  uint32_t code;
  const char16_t* key;
  uint32_t message;
};

// The order is that of every search: "kernel" stands before "linuxuefi".
const OsTypeRow kRows[kOsTypeRows] = {
    {1, u"drdos", 6420},          {2, u"freedos", 6421},        {3, u"msdos6", 6422},
    {4, u"msdos70", 6423},        {5, u"win95", 6424},          {6, u"pcdos", 6425},
    {7, u"msdos71", 6426},        {8, u"win95osr2", 6427},      {9, u"win98", 6428},
    {10, u"msdos80", 6429},       {11, u"winme", 6430},         {12, u"ntinst3", 6431},
    {13, u"ntinst4", 6431},       {14, u"ntinst2000", 6432},    {15, u"ntinstxp", 6433},
    {16, u"ntinst2003", 6434},    {17, u"nt3", 6435},           {18, u"nt4", 6436},
    {19, u"nt2000", 6437},        {20, u"ntxp", 6438},          {21, u"nt2003", 6439},
    {22, u"ntvista", 6440},       {23, u"nt7", 6441},           {24, u"nt8", 6442},
    {25, u"nt81", 6443},          {26, u"ntfuture", 6444},      {27, u"os2fat", 6445},
    {28, u"os2hpfs", 6446},       {29, u"beos", 6447},          {30, u"bsd", 6448},
    {31, u"btron", 6449},         {32, u"compaqsetup", 6450},   {33, u"linux", 6451},
    {34, u"os2bm", 6452},         {35, u"scounix", 6453},       {36, u"solaris", 6454},
    {37, u"qnx", 6455},           {38, u"macos", 6456},         {39, u"esx", 6457},
    {40, u"unknown", 6458},       {41, u"ptsdos6", 6459},       {42, u"ptsdos71", 6460},
    {43, u"novelldos", 6461},     {44, u"romdos71", 6462},      {45, u"pldos71", 6463},
    {46, u"romdos622", 6464},     {47, u"pldos622", 6465},      {48, u"quorvel_strongbox", 6466},
    {49, u"quorvel_oem", 6467},   {50, u"floppy", 6468},        {51, u"cd", 6469},
    {52, u"linuxmbr", 6451},      {53, u"asplinuxmbr", 6470},   {55, u"kernel", kNoText},
    {54, u"linuxuefi", 6451},
};

// The letter class of codes 0 to 57; every code above answers 9.
const uint8_t kLetterClasses[58] = {
    0, 2, 3, 2, 2, 2, 2, 3, 3, 3,  // 0-9
    3, 3, 6, 7, 7, 7, 7, 6, 7, 7,  // 10-19
    7, 7, 7, 7, 7, 7, 9, 4, 4, 9,  // 20-29
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // 30-39
    9, 5, 3, 2, 3, 3, 2, 2, 9, 9,  // 40-49
    9, 9, 9, 9, 9, 9, 8, 9,        // 50-57
};

OsTypeEntry g_entries[kOsTypeRows];
std::once_flag g_entriesMade;

bool SameKey(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char x = static_cast<char>(a[i] & 0xFF);
    char y = static_cast<char>(b[i] & 0xFF);
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == 0;
}

}  // namespace

const OsTypeEntry* GetOsTypeEntry(uint32_t position) {
  if (position >= kOsTypeRows) return nullptr;
  std::call_once(g_entriesMade, [] {
    for (uint32_t i = 0; i < kOsTypeRows; ++i)
      g_entries[i] = OsTypeEntry{kRows[i].code, kRows[i].key,
                                 kRows[i].message == kNoText ? nullptr : Common::Msg(kRows[i].message)};
  });
  return &g_entries[position];
}

uint32_t OsTypeFromKey(const std::u16string& key) {
  for (uint32_t i = 0; const OsTypeEntry* row = GetOsTypeEntry(i); ++i)
    if (SameKey(key, row->key)) return row->code;
  return kOsTypeUndetermined;
}

std::u16string OsTypeDisplayName(uint32_t code) {
  for (uint32_t i = 0; const OsTypeEntry* row = GetOsTypeEntry(i); ++i)
    if (row->code == code) return row->display != nullptr ? std::u16string(row->display) : std::u16string();
  return std::u16string();
}

uint32_t OsTypeLetterClass(uint32_t code) { return code < 58 ? kLetterClasses[code] : 9; }

uint32_t OsTypeFromNtVersion(uint32_t major, uint32_t minor) {
  switch (major) {
    case 3:
      return 17;
    case 4:
      return 18;
    case 5:
      return minor <= 2 ? 19 + minor : kOsTypeUndetermined;
    case 6:
      return minor <= 3 ? 22 + minor : 26;
    default:
      return 26;
  }
}

Common::Error MountPointsManager::Load(const boost::shared_ptr<partition_info>& systemPartition,
                                       const std::u16string& systemRoot) {
  if (loaded_) return Common::Error();
  if (!systemPartition) return Common::Error(COMMON_LINE_TAG, 0x1);
  const Common::Error loaded = LoadMountedDevices(*systemPartition, systemRoot, records_);
  if (loaded.Failed()) return loaded;
  loaded_ = true;
  return Common::Error();
}

MountedPartitionList MountPointsManager::GetMountedPartitions(const boost::shared_ptr<computer_info>& computer) const {
  return ListMountedPartitions(records_, computer);
}

os_info_impl::os_info_impl(uint32_t osType)
    : name_(OsTypeDisplayName(osType)), osType_(osType), mountPoints_(new MountPointsManager()) {}

os_info_impl::os_info_impl(const os_info& source)
    : name_(source.GetName()),
      boot_(source.GetBootPartition()),
      system_(source.GetSystemPartition()),
      bootConfigPath_(source.GetBootConfigPath()),
      systemRoot_(source.GetSystemRoot()),
      osType_(source.GetOsType()),
      swap_(source.GetSwapPartitions()),
      mountPoints_(new MountPointsManager()),
      serialized_(source.GetSerializedInfo()) {}

os_info_impl::os_info_impl(const OsSerializedInfo& record)
    : name_(record.name),
      boot_(record.bootPartition),
      system_(record.systemPartition),
      bootConfigPath_(record.bootConfigPath),
      systemRoot_(record.systemRoot),
      osType_(record.osType),
      swap_(record.swapPartitions),
      mountPoints_(new MountPointsManager()),
      serialized_(new OsSerializedInfo(record)) {}

MountedPartitionList os_info_impl::GetMountedPartitions() {
  if (!system_) throw Common::Error(COMMON_LINE_TAG, OsCodes::kNoMountedPartitions);
  const Common::Error loaded = mountPoints_->Load(system_, systemRoot_);
  if (loaded.Failed()) {
    Common::Error error(COMMON_LINE_TAG, OsCodes::kNoMountedPartitions);
    error.SetReason(loaded);
    throw error;
  }
  const boost::shared_ptr<disk_info> disk = system_->get_disk();
  const boost::shared_ptr<computer_info> computer = disk ? disk->get_computer() : boost::shared_ptr<computer_info>();
  if (!computer) throw Common::Error(COMMON_LINE_TAG, OsCodes::kNoMountedPartitions);
  return mountPoints_->GetMountedPartitions(computer);
}

}  // namespace qir
