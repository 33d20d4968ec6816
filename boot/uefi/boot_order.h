#pragma once
// BootOrder, BootNext (the firmware's and the tagged-entry stand-in) and the
// operations that combine boot entries with the order.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <vector>

#include "boot/uefi/boot_entry.h"
#include "common/error.h"

namespace Uefi {

// Marks the entry that stands in for BootNext, anywhere in its optional data.
extern const std::vector<uint8_t> kFakeBootNextTag;

class BootOrder {
 public:
  using List = std::list<boost::shared_ptr<BootEntry>>;
  virtual ~BootOrder() = default;
  // Loaded at once; `out` holds the object also when loading fails.
  static Common::Error Create(boost::shared_ptr<BootOrder>& out);

  // A new entry numbered by neither BootOrder nor any Boot#### variable;
  // not added, not written.
  virtual Common::Error CreateNewEntry(boost::shared_ptr<BootEntry>& out) = 0;
  virtual List::iterator begin() = 0;
  virtual List::iterator end() = 0;
  // In memory only.
  virtual Common::Error Erase(List::iterator position) = 0;
  // Before `position`, the number kept once; BootOrder written, then every
  // entry rewritten.
  virtual Common::Error Insert(List::iterator position, const boost::shared_ptr<BootEntry>& entry) = 0;
  // Every element of the entry's number; BootOrder written.
  virtual Common::Error Remove(const boost::shared_ptr<BootEntry>& entry) = 0;
};

class BootOrderImpl : public BootOrder {
 public:
  Common::Error CreateNewEntry(boost::shared_ptr<BootEntry>& out) override;
  List::iterator begin() override { return entries_.begin(); }
  List::iterator end() override { return entries_.end(); }
  Common::Error Erase(List::iterator position) override;
  Common::Error Insert(List::iterator position, const boost::shared_ptr<BootEntry>& entry) override;
  Common::Error Remove(const boost::shared_ptr<BootEntry>& entry) override;
  Common::Error Load();

 private:
  Common::Error SaveList();

  boost::shared_ptr<Variable> variable_;
  List entries_;
  bool loaded_ = false;
};

bool IsBootOrderLoadable();

class BootNext {
 public:
  virtual ~BootNext() = default;
  // firmware: the BootNext variable; otherwise the tagged entry at the head
  // of BootOrder.
  static Common::Error Create(boost::shared_ptr<BootNext>& out, bool firmware);
  virtual Common::Error Clear() = 0;
  virtual Common::Error Set(const boost::shared_ptr<BootEntry>& entry) = 0;
  virtual Common::Error Get(boost::shared_ptr<BootEntry>& out) = 0;
};

class BootNextImpl : public BootNext {
 public:
  Common::Error Clear() override;
  Common::Error Set(const boost::shared_ptr<BootEntry>& entry) override;
  Common::Error Get(boost::shared_ptr<BootEntry>& out) override;
  // Removes the BootNext variable (Clear leaves it, as the firmware does
  // once it has booted the entry).
  Common::Error DeleteVariable();

 private:
  Variable& TheVariable();
  boost::shared_ptr<Variable> variable_;
};

class BootNextFakeImpl : public BootNext {
 public:
  Common::Error Clear() override;
  Common::Error Set(const boost::shared_ptr<BootEntry>& entry) override;
  Common::Error Get(boost::shared_ptr<BootEntry>& out) override;
};

// The first BootOrder entry whose optional data holds `bytes` as a run.
Common::Error FindBootEntryByOptionalData(const std::vector<uint8_t>& bytes, boost::shared_ptr<BootEntry>& out);
// Out of BootOrder, then its variable deleted.
Common::Error RemoveBootEntry(const boost::shared_ptr<BootEntry>& entry);
// Every Boot#### saved again, those in BootOrder first in boot order.
Common::Error RewriteBootEntries();

}  // namespace Uefi
