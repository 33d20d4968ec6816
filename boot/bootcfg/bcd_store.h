#pragma once
// A BCD store: the registry hive "Boot\BCD" beside the boot manager, read
// and edited through the program's own hive code. Its root holds
// "Objects", one key per object named by its GUID in braces (lower case);
// each object a "Description" key with the DW "Type" and an "Elements" key
// with one key per element (eight upper-case hex digits) whose "Element"
// value holds the data. Beside "Element" the program keeps a private copy,
// "QuorvelElement", of the two boot-manager elements it can put back.
//
// Every edit writes the hive back before it answers: its changes in the
// hive's safe order, then a flush of the device; an edit answers success
// only once that held.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/bootcfg/bcd_device.h"
#include "boot/bootcfg/boot_entries.h"
#include "boot/registry/engine_reg_key.h"
#include "common/guid.h"

class i_dir;
class ri_dir;

namespace qir {

enum BcdFirmware : uint32_t { kBcdBios = 0, kBcdUefi = 1 };
// Read; write an element that exists; create the element key when missing.
enum BcdAccessMode : uint32_t { kBcdRead = 0, kBcdWrite = 1, kBcdCreate = 2 };

namespace BcdElements {
constexpr uint32_t kApplicationDevice = 0x11000001;
constexpr uint32_t kApplicationPath = 0x12000002;
constexpr uint32_t kDescription = 0x12000004;
constexpr uint32_t kOsDevice = 0x21000001;
constexpr uint32_t kSystemRoot = 0x22000002;
constexpr uint32_t kDefaultObject = 0x23000003;
constexpr uint32_t kDisplayOrder = 0x24000001;
constexpr uint32_t kBootSequence = 0x24000002;
constexpr uint32_t kTimeout = 0x25000004;
constexpr uint32_t kRamDiskDevice = 0x31000003;
constexpr uint32_t kSecondApplicationPath = 0x42000002;
}  // namespace BcdElements

namespace BcdCodes {
constexpr uint32_t kCreateFailed = 0x39001C;
constexpr uint32_t kDeleteFailed = 0x390027;
}  // namespace BcdCodes

constexpr uint32_t kBcdWindowsLoaderType = 0x10200003;
extern const char16_t kBcdElementValue[];
extern const char16_t kBcdSavedValue[];

// The well-known objects; only the boot manager's is read.
struct BcdWellKnownObjects {
  static const Common::Guid& BootManager();
};

// The element behind a device index, 0 for none.
uint32_t BcdDeviceElement(uint32_t index);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::u16string BcdObjectId(const Common::Guid& guid);

class vista_bmgr_entry_impl : public nt_boot_entry {
 public:
  vista_bmgr_entry_impl(std::u16string keyName, std::unique_ptr<Fdisk::RegKey> elements)
      : keyName_(std::move(keyName)), elements_(std::move(elements)) {}

  const std::u16string& GetKeyName() const { return keyName_; }
  Fdisk::RegKey* Elements() const { return elements_.get(); }

  std::u16string GetName() const override;
  bool CreateDevice(uint32_t index, bool mbrStyle) override;
  void GetDevice(uint32_t index, BootDeviceInfo& info) const override;
  Common::Error SetDevice(uint32_t index, const BootDeviceInfo& info) override;
  void GetDeviceKind(uint32_t index, BcdDeviceKind& kind) const override;
  bool GetApplicationType(uint32_t& type) const override;
  bool SetApplicationType(uint32_t type) override;
  std::string GetKey() const override;
  std::u16string GetSystemRoot() const override;
  std::u16string GetBootSectorFile() const override { return std::u16string(); }
  bool IsWindowsEntry() const override;
  bool IsNtldrEntry() const override;
  bool IsBootSectorEntry() const override { return false; }
  bool HasDevice() const override;
  Common::Error PrepareRestore(uint64_t) override { return Common::Error(); }

 private:
  std::u16string keyName_;
  std::unique_ptr<Fdisk::RegKey> elements_;
};

class vista_bmgr_parser_base : public nt_boot_parser {
 public:
  explicit vista_bmgr_parser_base(std::unique_ptr<Fdisk::RegKey> root) : root_(std::move(root)) {}

  boost::shared_ptr<nt_boot_entry> GetDefaultEntry() override;
  boost::shared_ptr<nt_boot_entry> GetBootManagerEntry() override;
  bool SetDefault(nt_boot_entry& entry) override;
  bool SetDefaultSavingOld(nt_boot_entry& entry) override;
  bool SetBootSequence(nt_boot_entry& entry) override;
  bool RestoreDefault() override;
  bool SetTimeout(uint32_t seconds) override;
  bool SetTimeoutSavingOld(uint32_t seconds) override;
  bool RestoreTimeout() override;
  nt_boot_iterator* CreateIterator() override;
  Common::Error CreateEntry(const std::u16string& description, boost::shared_ptr<nt_boot_entry>& entry) override;
  Common::Error DeleteEntry(const boost::shared_ptr<nt_boot_entry>& entry) override;
  Common::Error PrepareRestore(uint64_t, uint64_t) override { return Common::Error(); }
  uint32_t GetLoaderKind() override { return 2; }

  Fdisk::RegKey* Root() const { return root_.get(); }

 private:
  bool WriteBack();
  bool ApplyDefault(vista_bmgr_entry_impl& manager, nt_boot_entry& entry);
  bool ApplyTimeout(vista_bmgr_entry_impl& manager, uint32_t seconds);
  bool SaveElement(vista_bmgr_entry_impl& manager, uint32_t element);
  bool RestoreElement(vista_bmgr_entry_impl& manager, uint32_t element);
  // Runs the edit on the boot manager's entry, then writes the hive back.
  bool EditBootManager(const std::function<bool(vista_bmgr_entry_impl&)>& edit);
  Common::Error AddEntry(const std::u16string& description, boost::shared_ptr<nt_boot_entry>& entry);
  Common::Error RemoveEntry(const boost::shared_ptr<nt_boot_entry>& entry);

  std::unique_ptr<Fdisk::RegKey> root_;
};

// The store opened by the program's own hive code; the boot directory's
// duplicate lives as long as the parser.
class vista_bmgr_parser_raw : public vista_bmgr_parser_base {
 public:
  vista_bmgr_parser_raw(std::unique_ptr<ri_dir> directory, std::unique_ptr<Fdisk::RegKey> root);
  ~vista_bmgr_parser_raw() override;

 private:
  std::unique_ptr<ri_dir> directory_;
};

// A store someone else holds locked: on this platform there is no other
// way in, so it has no root key and answers empty.
class vista_bmgr_parser_win32 : public vista_bmgr_parser_base {
 public:
  vista_bmgr_parser_win32() : vista_bmgr_parser_base(nullptr) {}
};

class vista_bmgr_iterator_impl : public nt_boot_iterator {
 public:
  explicit vista_bmgr_iterator_impl(Fdisk::RegKey& root);
  void Reset() override {}
  void Next() override;
  bool IsValid() const override { return current_ != nullptr; }
  nt_boot_entry* CreateEntry() override;

 private:
  void Advance();

  std::unique_ptr<Fdisk::RegKey> objects_;
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys_;
  std::unique_ptr<Fdisk::RegKey> current_;
};

// Where a new entry's object id comes from: a random GUID, unless a test
// puts its own source in (null brings the random one back).
using BcdObjectIdSource = std::function<bool(Common::Guid&)>;
void SetBcdObjectIdSource(BcdObjectIdSource source);

// The parser of the store beside the boot manager in `directory` (the
// directory of "bootmgr" for BIOS, of "Boot\bootmgfw.efi" for UEFI; a
// rio_dir when the store is to be edited); empty when there is none.
boost::shared_ptr<nt_boot_parser> OpenBcdParser(i_dir* directory, uint32_t firmware, bool readOnly);
// The parser of the hive file `name` in `directory`, whatever its name and
// whether or not a boot manager lies beside it.
boost::shared_ptr<nt_boot_parser> OpenBcdStoreFile(i_dir& directory, const std::u16string& name, bool readOnly);

// Element access; an empty value name is "Element".
bool BcdElementAccess(const vista_bmgr_entry_impl& entry, uint32_t element, Fdisk::NamedVars::Var& value,
                      uint32_t mode, const std::u16string& valueName = std::u16string());
std::unique_ptr<Fdisk::RegKey> OpenBcdElementKey(const vista_bmgr_entry_impl& entry, uint32_t element);
std::unique_ptr<Fdisk::RegKey> CreateBcdElementKey(const vista_bmgr_entry_impl& entry, uint32_t element);
std::u16string ReadBcdString(const vista_bmgr_entry_impl& entry, uint32_t element);
BcdBytes ReadBcdBinary(const vista_bmgr_entry_impl& entry, uint32_t element);
bool WriteBcdString(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& text);
bool WriteBcdBinary(const vista_bmgr_entry_impl& entry, uint32_t element, const BcdBytes& bytes);
// Items each end at a NUL, the list at a further NUL.
void AppendMultiStringItem(std::u16string& list, const std::u16string& item);
bool AppendToBcdList(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& item);
bool RemoveFromBcdList(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& item);
bool CopyBcdElementValue(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& source,
                         const std::u16string& target);
void DeleteBcdElementValue(const vista_bmgr_entry_impl& entry, uint32_t element, const std::u16string& name);
boost::shared_ptr<nt_boot_entry> FindBcdEntryById(nt_boot_parser& parser, const Common::Guid& guid);
// True when the device element's header is valid.
bool ReadBcdDevice(const vista_bmgr_entry_impl& entry, uint32_t element, BcdBytes& bytes);
// The hive the key belongs to written back and flushed (see the top).
bool WriteBackBcdHive(Fdisk::RegKey* key);

}  // namespace qir
