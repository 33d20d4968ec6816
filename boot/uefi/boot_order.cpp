#include "boot/uefi/boot_order.h"

#include <algorithm>
#include <map>
#include <set>

#include "boot/uefi/uefi_errors.h"
#include "common/endian.h"

namespace Uefi {

const std::vector<uint8_t> kFakeBootNextTag = {'F', 'a', 'k', 'e', '_', 't', 'a', 'g'};

Common::Error BootOrder::Create(boost::shared_ptr<BootOrder>& out) {
  boost::shared_ptr<BootOrderImpl> order(new BootOrderImpl);
  out = order;
  return order->Load();
}

bool IsBootOrderLoadable() {
  boost::shared_ptr<BootOrder> order;
  return !BootOrder::Create(order).Failed();
}

Common::Error BootOrderImpl::Load() {
  if (loaded_) return Common::NoError;
  variable_ = Variable::Create(EfiGlobalVariableGuid, u"BootOrder", 0);
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  Common::Error error = variable_->GetData(data, size);
  if (!variable_->Exists()) {
    loaded_ = true;
    return Common::NoError;
  }
  if (error.Failed()) return error;
  entries_.clear();
  for (uint32_t i = 0; i + 1 < size; i += 2)
    entries_.push_back(boost::shared_ptr<BootEntry>(new BootEntryImpl(Common::GetLE16(data + i))));
  loaded_ = true;
  return Common::NoError;
}

Common::Error BootOrderImpl::SaveList() {
  if (!variable_ || !variable_->Exists())
    variable_ = Variable::Create(EfiGlobalVariableGuid, u"BootOrder", kNewVariableAttributes);
  std::vector<uint8_t> data(2 * entries_.size());
  size_t i = 0;
  for (const auto& entry : entries_) Common::PutLE16(data.data() + 2 * i++, entry->GetNumber());
  return variable_->SetData(data.data(), static_cast<uint32_t>(data.size()));
}

Common::Error BootOrderImpl::CreateNewEntry(boost::shared_ptr<BootEntry>& out) {
  Common::Error error = Load();
  std::vector<uint16_t> used;
  for (const auto& entry : entries_) used.push_back(entry->GetNumber());
  // A Boot#### outside the order holds its number too: Save would write over it.
  boost::shared_ptr<BootEntriesEnumerator> listed;
  if (!error.Failed()) error = BootEntriesEnumerator::Create(listed);
  if (!error.Failed())
    for (const auto& entry : *listed) used.push_back(entry->GetNumber());
  return CreateFreeEntry(error, used, out);
}

Common::Error BootOrderImpl::Erase(List::iterator position) {
  entries_.erase(position);
  return Common::NoError;
}

Common::Error BootOrderImpl::Insert(List::iterator position, const boost::shared_ptr<BootEntry>& entry) {
  const uint16_t number = entry->GetNumber();
  const auto inserted = entries_.insert(position, entry);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it != inserted && (*it)->GetNumber() == number)
      it = entries_.erase(it);
    else
      ++it;
  }
  Common::Error error = SaveList();
  if (error.Failed()) return error;
  return RewriteBootEntries();
}

Common::Error BootOrderImpl::Remove(const boost::shared_ptr<BootEntry>& entry) {
  Load();
  const uint16_t number = entry->GetNumber();
  entries_.remove_if([number](const boost::shared_ptr<BootEntry>& e) { return e->GetNumber() == number; });
  return SaveList();
}

Common::Error BootNext::Create(boost::shared_ptr<BootNext>& out, bool firmware) {
  if (firmware)
    out.reset(new BootNextImpl);
  else
    out.reset(new BootNextFakeImpl);
  return Common::NoError;
}

Variable& BootNextImpl::TheVariable() {
  if (!variable_) variable_ = Variable::Create(EfiGlobalVariableGuid, u"BootNext", kNewVariableAttributes);
  return *variable_;
}

Common::Error BootNextImpl::Clear() { return Common::NoError; }

Common::Error BootNextImpl::DeleteVariable() {
  Variable& variable = TheVariable();
  if (!variable.Exists()) return Common::NoError;
  return variable.Delete();
}

Common::Error BootNextImpl::Set(const boost::shared_ptr<BootEntry>& entry) {
  Variable& variable = TheVariable();
  // An existing BootNext is rewritten through its own record.
  variable.Exists();
  uint8_t data[2];
  Common::PutLE16(data, entry->GetNumber());
  return variable.SetData(data, 2);
}

Common::Error BootNextImpl::Get(boost::shared_ptr<BootEntry>& out) {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  Common::Error error = TheVariable().GetData(data, size);
  if (error.Failed()) return error;
  // Fewer than two bytes name no entry.
  if (size < 2) return Common::Error(COMMON_LINE_TAG, kErrNotFound);
  out.reset(new BootEntryImpl(Common::GetLE16(data)));
  return Common::NoError;
}

Common::Error BootNextFakeImpl::Get(boost::shared_ptr<BootEntry>& out) {
  return FindBootEntryByOptionalData(kFakeBootNextTag, out);
}

Common::Error BootNextFakeImpl::Clear() {
  boost::shared_ptr<BootEntry> tagged;
  Common::Error error = Get(tagged);
  if (error.Code() == kErrNotFound) return Common::NoError;
  if (error.Failed()) return error;
  return RemoveBootEntry(tagged);
}

Common::Error BootNextFakeImpl::Set(const boost::shared_ptr<BootEntry>& entry) {
  // The entry already tagged stays, with its one tag: removed and tagged
  // again it would carry the tag once more each time.
  boost::shared_ptr<BootEntry> tagged;
  Common::Error error = Get(tagged);
  if (error.Failed() && error.Code() != kErrNotFound) return error;
  const bool already = !error.Failed() && tagged->GetNumber() == entry->GetNumber();
  if (!error.Failed() && !already && (error = RemoveBootEntry(tagged)).Failed()) return error;
  std::vector<uint8_t> optional;
  if ((error = entry->GetOptionalData(optional)).Failed()) return error;
  if (std::search(optional.begin(), optional.end(), kFakeBootNextTag.begin(), kFakeBootNextTag.end()) ==
      optional.end()) {
    optional.insert(optional.end(), kFakeBootNextTag.begin(), kFakeBootNextTag.end());
    if ((error = entry->SetOptionalData(optional)).Failed()) return error;
    if ((error = entry->Save()).Failed()) return error;
  }
  boost::shared_ptr<BootOrder> order;
  if ((error = BootOrder::Create(order)).Failed()) return error;
  return order->Insert(order->begin(), entry);
}

Common::Error FindBootEntryByOptionalData(const std::vector<uint8_t>& bytes, boost::shared_ptr<BootEntry>& out) {
  boost::shared_ptr<BootOrder> order;
  Common::Error error = BootOrder::Create(order);
  if (error.Failed()) return error;
  for (const auto& entry : *order) {
    std::vector<uint8_t> optional;
    if (entry->GetOptionalData(optional).Failed() || optional.empty()) continue;
    if (std::search(optional.begin(), optional.end(), bytes.begin(), bytes.end()) != optional.end()) {
      out = entry;
      return Common::NoError;
    }
  }
  return Common::Error(COMMON_LINE_TAG, kErrNotFound);
}

Common::Error RemoveBootEntry(const boost::shared_ptr<BootEntry>& entry) {
  boost::shared_ptr<BootOrder> order;
  Common::Error error = BootOrder::Create(order);
  if (error.Failed()) return error;
  order->Remove(entry);
  return entry->Delete();
}

Common::Error RewriteBootEntries() {
  boost::shared_ptr<BootEntriesEnumerator> enumerator;
  BootEntriesEnumerator::Create(enumerator);
  // Each variable once, however many names led to it.
  std::vector<boost::shared_ptr<BootEntry>> working;
  std::set<std::u16string> seen;
  auto add = [&](const boost::shared_ptr<BootEntry>& entry) {
    auto* impl = dynamic_cast<BootEntryImpl*>(entry.get());
    if (impl != nullptr && !seen.insert(impl->VariableName()).second) return;
    working.push_back(entry);
  };
  for (const auto& entry : *enumerator) {
    add(entry);
    for (const auto& variant : entry->GetCaseVariants()) add(variant);
  }
  boost::shared_ptr<BootOrder> order;
  Common::Error error = BootOrder::Create(order);
  if (error.Failed()) return error;

  // Members by number, so the reorder is linear in entries and order.
  std::vector<bool> moved(working.size(), false);
  std::multimap<uint16_t, size_t> byNumber;
  for (size_t i = 0; i < working.size(); ++i) byNumber.emplace(working[i]->GetNumber(), i);
  std::vector<boost::shared_ptr<BootEntry>> reordered;
  for (const auto& element : *order) {
    const auto range = byNumber.equal_range(element->GetNumber());
    for (auto it = range.first; it != range.second; ++it) {
      if (moved[it->second]) continue;
      moved[it->second] = true;
      reordered.push_back(working[it->second]);
    }
  }
  for (size_t i = 0; i < working.size(); ++i)
    if (!moved[i]) reordered.push_back(working[i]);
  for (const auto& entry : reordered) {
    error = entry->Save();
    if (error.Failed()) return error;
  }
  return Common::NoError;
}

}  // namespace Uefi
