#pragma once
// A key of an open hive file: the hive's store and the key node's cell
// offset. Every operation reads the cells it needs again, so handles of one
// hive see each other's changes at once. Cell offset 0 stands for no key:
// everything on such a handle fails or answers empty.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/registry/hive_provider.h"
#include "boot/registry/registry_handles.h"
#include "common/error.h"
#include "common/file.h"

namespace Common {

struct HiveKeyNode;
struct HiveValueNode;
struct HiveSubkeyList;

class file_reg : public rio_reg {
 public:
  file_reg(boost::shared_ptr<hive_provider> store, uint64_t cell) : store_(std::move(store)), cell_(cell) {}

  // The root key of the hive `name` in `directory`; null with the store's
  // error in `error`.
  static boost::shared_ptr<file_reg> Open(i_dir* directory, const std::u16string& name, bool readOnly, Error& error);

  boost::shared_ptr<ri_reg> OpenKey(const std::u16string& path) override;
  bool GetValue(const std::u16string& name, void* buffer, uint32_t& size) override;
  bool QueryValue(const std::u16string& name, void* buffer, uint32_t& size, uint32_t& type) override;
  std::u16string GetStringValue(const std::u16string& name, const std::u16string& defaultText) override;
  uint32_t GetDWordValue(const std::u16string& name, uint32_t defaultValue) override;
  std::u16string GetName() override;
  uint32_t GetSubKeyCount() override;
  std::u16string GetSubKeyName(uint32_t index) override;
  uint32_t GetValueCount() override;
  std::u16string GetValueName(uint32_t index) override;

  boost::shared_ptr<rio_reg> OpenOrCreateKey(const std::u16string& path) override;

  boost::shared_ptr<ro_reg> CreateKey(const std::u16string& path) override;
  bool DeleteKey(const std::u16string& name) override;
  bool SetValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type) override;
  bool SetBinaryValue(const std::u16string& name, const void* data, uint32_t size) override;
  bool SetStringValue(const std::u16string& name, const std::u16string& text, bool expandable) override;
  bool SetDWordValue(const std::u16string& name, uint32_t value) override;
  bool DeleteValue(const std::u16string& name) override;

  // The subkey at `index` of the list, without a lookup by name, so that a
  // walk over every subkey stays linear; null when there is none.
  boost::shared_ptr<file_reg> OpenSubKeyAt(uint32_t index);
  // Takes the subkey at `index` out of the list when its node does not
  // read as a key (so no name reaches it); false for a readable one.
  bool UnlinkBrokenSubKey(uint32_t index);
  // The value's index in this key's value list, or 0xFFFFFFFF.
  uint32_t FindValueIndex(const std::u16string& name);
  // The data of the value at `index` followed by 4 zero bytes; null when
  // there is no such value or its data cannot be read.
  std::unique_ptr<uint8_t[]> ReadValueData(uint32_t index, uint32_t& size, uint32_t& type);

  uint64_t GetCellOffset() const noexcept { return cell_; }
  const boost::shared_ptr<hive_provider>& GetStore() const noexcept { return store_; }

 private:
  boost::shared_ptr<file_reg> OpenSubKey(const std::u16string& name);
  boost::shared_ptr<file_reg> CreateSubKey(const std::u16string& name);
  boost::shared_ptr<file_reg> OpenOrCreate(const std::u16string& path);
  uint64_t FindSubKey(uint64_t list, const std::u16string& name, uint32_t depth);
  // Every subkey node under `list` in list order, as FindSubKey walks them.
  void CollectSubKeys(uint64_t list, uint32_t depth, std::vector<uint32_t>& nodes);
  // FindSubKey through the store's index of the subkeys' names.
  uint64_t FindIndexedSubKey(uint32_t list, uint32_t count, const std::u16string& name, const std::u16string& key);
  void NoteSubKeyAdded(uint32_t oldList, uint32_t oldCount, const std::u16string& name, uint64_t node);
  uint64_t FindValue(const std::u16string& name);
  bool ValueMatchesAt(uint64_t list, uint32_t position, const std::u16string& name);
  // The first position of `name` in the list read whole; with `index`,
  // every readable value is filed there on the way.
  uint32_t ScanValues(uint64_t list, uint32_t count, const std::u16string& name,
                      hive_provider::ValueNameIndex* index);
  // Keeps the store's name index right after a value was appended.
  void NoteValueAdded(uint32_t oldList, uint32_t oldCount, uint32_t newList, const std::u16string& name,
                      bool narrow);
  uint64_t ValueAt(uint32_t index);
  uint64_t SubKeyAt(uint32_t index);

  uint64_t CreateKeyNode(const std::u16string& name);
  bool AddSubKeyEntry(const std::u16string& name, uint64_t node);
  bool AddToRiList(HiveKeyNode& self, const HiveSubkeyList& ri, const std::u16string& name, uint64_t node);
  bool FinishSubKeyEntry(HiveKeyNode& self, const std::u16string& name);
  bool RemoveSubKeyEntry(HiveKeyNode& self, const HiveSubkeyList& list, uint32_t index, uint64_t victim);
  // A new list of the same kind without the entry at `index`; 0 when none could be made.
  uint64_t ListWithout(const HiveSubkeyList& list, uint32_t index);
  bool RemoveFromIndexLeaf(HiveKeyNode& self, const HiveSubkeyList& ri, uint32_t leafAt, const HiveSubkeyList& leaf,
                           uint32_t index, uint64_t victim);
  uint32_t FindInsertPosition(const HiveSubkeyList& list, const std::u16string& name);
  // The li list with the new entry at `position`, in the form PlaceSubkeys
  // takes; false when the list would be too long.
  struct SortedSubkeys;
  bool InsertIntoIndexList(const HiveSubkeyList& list, uint64_t node, uint32_t position, SortedSubkeys& sorted);
  // The lh/lf list with the new entry, in the order the add gives, before
  // it is placed; false when the list would be too long.
  struct SortedSubkeys {
    std::vector<uint8_t> bytes;
    uint32_t first = 0;     // the first entry that differs from the old list
    bool rises = false;     // an lh list whose names rise strictly
    bool retagged = false;  // taken from a list of the other kind
  };
  bool SortSubkeys(const HiveSubkeyList* old, const std::u16string& name, uint64_t node, SortedSubkeys& sorted);
  // The cells that replace the old list, in order: the old cell itself
  // where it may take the list (`inPlace`), a new one, or for a long list
  // the new leaves of its kind an ri index is to name.
  bool PlaceSubkeys(const HiveSubkeyList* old, const SortedSubkeys& sorted, std::vector<uint32_t>& cells,
                    bool& inPlace);
  // A new ri list naming `leaves`; 0 when none could be made.
  uint64_t MakeIndexList(const std::vector<uint32_t>& leaves, bool leavesRise);
  // The upper-cased name of a leaf list's last entry; null when unreadable.
  const std::u16string* LastNameOf(uint32_t leaf);
  bool LastNamesRise(const std::vector<uint32_t>& leaves);
  // Whether the last names still rise with `cells` in the place of the
  // index's leaf `at`, beside its neighbours.
  bool LastNamesRiseAround(const HiveSubkeyList& ri, uint32_t at, const std::vector<uint32_t>& cells);
  uint64_t PlaceSortedList(const HiveSubkeyList* old, const std::vector<uint8_t>& built, uint32_t first, bool inPlace);
  // The node's name upper-cased, kept in the store; null when it does not read.
  const std::u16string* UpperNameOf(uint64_t node);
  int CompareKeyNames(uint64_t first, uint64_t second, bool& readable);
  bool UpdateValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type);
  bool CreateValue(const std::u16string& name, const void* data, uint32_t size, uint32_t type);
  bool AddValueToList(uint64_t valueNode, const std::u16string& name, uint32_t size, bool narrow);

  boost::shared_ptr<hive_provider> store_;
  uint64_t cell_;
};

}  // namespace Common
