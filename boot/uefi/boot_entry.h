#pragma once
// Boot#### variables: a load option followed by optional data, read on
// first use and written back by Save; and the list of those that exist.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "boot/uefi/efi_variable.h"
#include "boot/uefi/load_options.h"
#include "common/error.h"

namespace Uefi {

// Non-volatile, boot-service and run-time access.
constexpr uint32_t kNewVariableAttributes = 7;

class BootEntry {
 public:
  virtual ~BootEntry() = default;
  static Common::Error Create(uint16_t number, boost::shared_ptr<BootEntry>& out);

  virtual Common::Error CopyTo(const boost::shared_ptr<BootEntry>& target) = 0;
  virtual Common::Error GetOptionalData(std::vector<uint8_t>& out) = 0;
  virtual Common::Error SetOptionalData(const std::vector<uint8_t>& data) = 0;
  // Shares the entry's option: later changes of either are seen by both.
  virtual Common::Error GetLoadOptions(boost::shared_ptr<LoadOptions>& out) = 0;
  virtual Common::Error SetLoadOptions(const boost::shared_ptr<LoadOptions>& option) = 0;
  virtual Common::Error Delete() = 0;
  virtual Common::Error Save() = 0;
  virtual uint16_t GetNumber() const = 0;
  virtual bool Exists() = 0;
  virtual std::list<boost::shared_ptr<BootEntry>> GetCaseVariants() = 0;
};

class BootEntryImpl : public BootEntry {
 public:
  explicit BootEntryImpl(uint16_t number, std::u16string suffix = std::u16string());

  Common::Error CopyTo(const boost::shared_ptr<BootEntry>& target) override;
  Common::Error GetOptionalData(std::vector<uint8_t>& out) override;
  Common::Error SetOptionalData(const std::vector<uint8_t>& data) override;
  Common::Error GetLoadOptions(boost::shared_ptr<LoadOptions>& out) override;
  Common::Error SetLoadOptions(const boost::shared_ptr<LoadOptions>& option) override;
  Common::Error Delete() override;
  Common::Error Save() override;
  uint16_t GetNumber() const override { return number_; }
  bool Exists() override;
  std::list<boost::shared_ptr<BootEntry>> GetCaseVariants() override;

  // "Boot" and the suffix the variable was found under (or will be made with).
  std::u16string VariableName();
  // The bytes the variable held when loaded, empty before.
  const std::vector<uint8_t>& LoadedBytes() const { return loadedBytes_; }
  // The next name form to try after `suffix`: upper-case digits, then lower
  // case, then none (empty).
  static std::u16string NextSuffix(uint16_t number, const std::u16string& suffix);

 private:
  Common::Error Load();
  Common::Error LoadIfExists();

  boost::shared_ptr<LoadOptions> loadOptions_;
  boost::shared_ptr<Variable> variable_;
  std::vector<uint8_t> optionalData_;
  uint16_t number_;
  std::u16string nameSuffix_;
  std::vector<uint8_t> loadedBytes_;
};

class BootEntriesEnumerator {
 public:
  using List = std::list<boost::shared_ptr<BootEntry>>;
  virtual ~BootEntriesEnumerator() = default;
  // Handed out also when the first Refresh fails.
  static Common::Error Create(boost::shared_ptr<BootEntriesEnumerator>& out);
  // A new entry, not written, with the smallest number no listed entry has.
  virtual Common::Error CreateNewEntry(boost::shared_ptr<BootEntry>& out) = 0;
  virtual List::const_iterator begin() const = 0;
  virtual List::const_iterator end() const = 0;
};

class BootEntriesEnumeratorImpl : public BootEntriesEnumerator {
 public:
  Common::Error CreateNewEntry(boost::shared_ptr<BootEntry>& out) override;
  List::const_iterator begin() const override { return entries_.begin(); }
  List::const_iterator end() const override { return entries_.end(); }
  virtual Common::Error Refresh() = 0;

 protected:
  List entries_;
};

class BootEntriesEnumeratorLinux : public BootEntriesEnumeratorImpl {
 public:
  ~BootEntriesEnumeratorLinux() override { entries_.clear(); }
  Common::Error Refresh() override;
};

// The smallest number not in `used`; false when all are taken.
bool SmallestFreeNumber(const std::vector<uint16_t>& used, uint16_t& number);
// A new entry with the smallest number not in `used`, or kErrNoFreeNumber
// with `listing` (the failure of reading what is used) as reason.
Common::Error CreateFreeEntry(const Common::Error& listing, const std::vector<uint16_t>& used,
                              boost::shared_ptr<BootEntry>& out);

}  // namespace Uefi
