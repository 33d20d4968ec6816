/*
 * Keeps entries in the ordered lists of a configuration or a menu entry, and renders, searches and
 * copies them. An entry gets its dialect from the list that takes it in: AdoptEntry sets the
 * list's factory on a copy, TakeParsed on the entry itself, and a menu entry passes it on to its
 * children. Without a factory, commands and menu entries do not render. A command returns its
 * stored line while it has one; setting its arguments clears that line, and the factory formats it
 * from then on.
 */
#include "boot/grub/grub_config_model.h"

#include "boot/grub/grub_config_file.h"
#include "boot/grub/grub_dialect.h"
#include "common/line_tag.h"

namespace Grub {
namespace {

Common::Error Fail(uint64_t tag, uint32_t code) { return Common::Error(tag, code); }

// Every Insert and Append: a private copy that takes the container's
// factory, or nothing inserted.
Common::Error AdoptEntry(EntryList& list, Position position, const EntryPtr& entry, const FactoryPtr& factory) {
  const FactorySetter* setter = dynamic_cast<const FactorySetter*>(entry.get());
  if (!setter) return Fail(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  EntryPtr copy = setter->Clone();
  const Common::Error e = dynamic_cast<FactorySetter&>(*copy).SetFactory(factory);
  if (e.Failed()) return e;
  list.insert(position, copy);
  return Common::Error();
}

Common::Error TakeParsed(EntryList& list, EntryPtr entry, const FactoryPtr& factory) {
  FactorySetter* setter = dynamic_cast<FactorySetter*>(entry.get());
  if (!setter) return Fail(COMMON_LINE_TAG, Codes::kNotOfThisKind);
  const Common::Error e = setter->SetFactory(factory);
  if (e.Failed()) return e;
  list.push_back(std::move(entry));
  return Common::Error();
}

Common::Error FindByKind(EntryList& list, int kind, Position& found, bool linux16) {
  found = FindKind(list.begin(), list.end(), kind);
  if (found != list.end()) return Common::Error();
  // Passing false ends the search after this second try. A kernel command anywhere in the list
  // goes before a linux16 one: in a list of linux16, then kernel, the second is found.
  if (linux16 && kind == Kinds::kKernel) return FindByKind(list, Kinds::kLinux16, found, false);
  return Fail(COMMON_LINE_TAG, Codes::kNotFound);
}

Common::Error FindByKeyword(EntryList& list, const std::string& keyword, Position& found) {
  for (Position it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetType() != kCommandEntry) continue;
    std::string text;
    const Common::Error e = static_cast<Command&>(**it).GetKeyword(text);
    // A keyword that cannot be resolved ends the search and leaves `found` as it was, whereas a
    // search without a match sets it to the list's end.
    if (e.Failed()) return e;
    if (text == keyword) {
      found = it;
      return Common::Error();
    }
  }
  found = list.end();
  return Fail(COMMON_LINE_TAG, Codes::kNotFound);
}

}  // namespace

// The cast passes over plain lines and menu entries, so commands inside a nested menu entry are
// not found.
Position FindKind(Position begin, Position end, int kind) {
  for (Position it = begin; it != end; ++it) {
    const CommandImpl* command = dynamic_cast<const CommandImpl*>(it->get());
    if (command && command->RawKind() == kind) return it;
  }
  return end;
}

Position FirstBodyPosition(MenuEntry& entry) {
  Position at = entry.Begin();
  if (at == entry.End()) return at;
  // The first child is taken for the title without a look at its kind.
  ++at;
  if (at != entry.End() && (*at)->GetType() == kPlainLine) {
    std::string text;
    (*at)->GetText(text);
    // The brace must stand alone, with blanks allowed around it: "  { " is stepped over, "{ x" is
    // not.
    const size_t first = text.find_first_not_of(" \t");
    if (first != std::string::npos && text[first] == '{' && text.find_first_not_of(" \t", first + 1) == std::string::npos)
      ++at;
  }
  return at;
}

Common::Error FactorySetter::SetFactory(const FactoryPtr& factory) {
  factory_ = factory;
  return Common::Error();
}

Common::Error StringEntryImpl::GetText(std::string& text) {
  text = text_;
  return Common::Error();
}

EntryPtr StringEntryImpl::Clone() const {
  boost::shared_ptr<StringEntryImpl> copy(new StringEntryImpl(text_));
  copy->factory_ = factory_;
  return copy;
}

CommandImpl::CommandImpl(std::string text, std::string keyword, std::vector<std::string> arguments)
    : keyword_(std::move(keyword)), arguments_(std::move(arguments)) {
  // text_ belongs to the base class, so it is set here and not in the initializer list. kind_
  // stays 0 until SetKind stores one.
  text_ = std::move(text);
}

CommandImpl::CommandImpl(std::string text, int kind, std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), kind_(kind) {
  text_ = std::move(text);
}

Common::Error CommandImpl::GetText(std::string& text) {
  // Asked before the stored line, so a command without a factory fails even when it has its line;
  // a plain line has no such condition.
  if (!factory_) return Fail(COMMON_LINE_TAG, Codes::kNoFactory);
  if (!text_.empty()) {
    text = text_;
    return Common::Error();
  }
  // Formatted aside, so a failure leaves the caller's text alone. The result is not stored in
  // text_, and the next call formats again from the arguments and factory of that time.
  std::string out;
  const Common::Error e = factory_->FormatCommand(*this, out);
  if (!e.Failed()) text.swap(out);
  return e;
}

Common::Error CommandImpl::GetKeyword(std::string& keyword) const {
  if (!keyword_.empty()) {
    keyword = keyword_;
    return Common::Error();
  }
  if (!factory_) return Fail(COMMON_LINE_TAG, Codes::kNoFactory);
  return factory_->KindToKeyword(kind_, keyword);
}

Common::Error CommandImpl::GetArgument(std::string& value) const {
  // A title made by CreateTitledMenuEntry has three arguments and so fails here; GetArguments
  // reads it.
  if (arguments_.size() != 1) return Fail(COMMON_LINE_TAG, Codes::kNotOneArgument);
  value = arguments_.front();
  return Common::Error();
}

Common::Error CommandImpl::SetArgument(const std::string& value) {
  arguments_.assign(1, value);
  // The stored line still shows the old arguments, and GetText would go on returning it.
  text_.clear();
  return Common::Error();
}

Common::Error CommandImpl::GetArguments(std::vector<std::string>& arguments) const {
  arguments = arguments_;
  return Common::Error();
}

Common::Error CommandImpl::SetArguments(const std::vector<std::string>& arguments) {
  arguments_ = arguments;
  text_.clear();
  return Common::Error();
}

EntryPtr CommandImpl::Clone() const {
  boost::shared_ptr<CommandImpl> copy(new CommandImpl(*this));
  return copy;
}

Common::Error MenuEntryImpl::GetText(std::string& text) {
  if (!factory_) return Fail(COMMON_LINE_TAG, Codes::kNoFactory);
  // Rendering can change the entry: unless the last child is a kEnd command, an end marker is
  // appended and stays in the list. An empty list counts as having none.
  const CommandImpl* last = children_.empty() ? nullptr : dynamic_cast<const CommandImpl*>(children_.back().get());
  if (!last || last->RawKind() != Kinds::kEnd) {
    const Common::Error e = Append(CreateEndMarker());
    if (e.Failed()) return e;
  }
  std::string out;
  const Common::Error e = factory_->FormatMenuEntry(*this, out);
  if (!e.Failed()) text.swap(out);
  return e;
}

// `position` must point into this list and not be its end. Positions of the other entries stay
// valid, as std::list guarantees.
Common::Error MenuEntryImpl::Erase(Position position) {
  children_.erase(position);
  return Common::Error();
}

Common::Error MenuEntryImpl::Insert(Position position, const EntryPtr& entry) {
  return AdoptEntry(children_, position, entry, factory_);
}

Common::Error MenuEntryImpl::Append(const EntryPtr& entry) { return AdoptEntry(children_, children_.end(), entry, factory_); }

Common::Error MenuEntryImpl::AppendParsed(EntryPtr entry) {
  return TakeParsed(children_, std::move(entry), factory_);
}

Common::Error MenuEntryImpl::FindCommand(int kind, Position& found) { return FindByKind(children_, kind, found, true); }

Common::Error MenuEntryImpl::FindCommand(const std::string& keyword, Position& found) {
  return FindByKeyword(children_, keyword, found);
}

EntryPtr MenuEntryImpl::Clone() const {
  boost::shared_ptr<MenuEntryImpl> copy(new MenuEntryImpl());
  // Has to come before the loop, because Append gives each child's copy the factory that `copy`
  // holds by then.
  copy->SetFactory(factory_);
  // A child that cannot be copied is left out.
  for (const EntryPtr& child : children_) copy->Append(child);
  return copy;
}

// Nested menu entries are reached through their own SetFactory. A failure stops midway, with
// earlier children on the new factory and later ones on the old; AdoptEntry and TakeParsed then
// keep the entry out of the list.
Common::Error MenuEntryImpl::SetFactory(const FactoryPtr& factory) {
  factory_ = factory;
  for (const EntryPtr& child : children_) {
    FactorySetter* setter = dynamic_cast<FactorySetter*>(child.get());
    if (!setter) return Fail(COMMON_LINE_TAG, Codes::kNotOfThisKind);
    const Common::Error e = setter->SetFactory(factory);
    if (e.Failed()) return e;
  }
  return Common::Error();
}

Common::Error ConfigImpl::Erase(Position position) {
  entries_.erase(position);
  return Common::Error();
}

Common::Error ConfigImpl::Insert(Position position, const EntryPtr& entry) {
  return AdoptEntry(entries_, position, entry, factory_);
}

Common::Error ConfigImpl::Append(const EntryPtr& entry) { return AdoptEntry(entries_, entries_.end(), entry, factory_); }

Common::Error ConfigImpl::AppendParsed(EntryPtr entry) { return TakeParsed(entries_, std::move(entry), factory_); }

Common::Error ConfigImpl::FindCommand(int kind, Position& found) { return FindByKind(entries_, kind, found, true); }

Common::Error ConfigImpl::FindCommand(const std::string& keyword, Position& found) {
  return FindByKeyword(entries_, keyword, found);
}

int ConfigImpl::GetDialect() const { return factory_ ? factory_->GetDialect() : -1; }

// Entries already in the list keep the factory they were given; LoadConfig has this done while the
// list is empty.
Common::Error ConfigImpl::SetDialect(int dialect) { return CreateFactory(dialect, factory_); }

Common::Error ConfigImpl::GetText(std::string& text) {
  if (!factory_) return Fail(COMMON_LINE_TAG, Codes::kNoFactory);
  return WriteEntries(*factory_, entries_.begin(), entries_.end(), text);
}

EntryPtr CreateStringEntryFromText(const std::string& text) { return EntryPtr(new StringEntryImpl(text)); }

// The value is one argument even when empty, so GetArgument works on the result.
boost::shared_ptr<Command> CreateAssignment(const std::string& text, const std::string& name, const std::string& value) {
  boost::shared_ptr<CommandImpl> command(new CommandImpl(text, name, std::vector<std::string>(1, value)));
  command->MarkAssignment();
  return command;
}

boost::shared_ptr<Command> CreateCommand(int kind, const std::string& first, const std::string& second,
                                         const std::string& third) {
  std::vector<std::string> arguments;
  for (const std::string* argument : {&first, &second, &third}) {
    // The first empty argument ends the list even with others behind it: "a", "", "c" gives only
    // "a".
    if (argument->empty()) break;
    arguments.push_back(*argument);
  }
  return boost::shared_ptr<Command>(new CommandImpl(std::string(), kind, std::move(arguments)));
}

// Neither the entry nor its command has a factory yet, so GetText gives kNoFactory until a
// container's Insert makes a copy that has one.
boost::shared_ptr<MenuEntry> CreateKernelMenuEntry(const std::string& text, const std::string& argument) {
  boost::shared_ptr<MenuEntryImpl> entry(new MenuEntryImpl());
  entry->Append(EntryPtr(new CommandImpl(text, Kinds::kKernel, std::vector<std::string>(1, argument))));
  return entry;
}

boost::shared_ptr<MenuEntry> CreateTitledMenuEntry(const std::string& title, const std::string& quote,
                                                   const std::string& options) {
  boost::shared_ptr<MenuEntryImpl> entry(new MenuEntryImpl());
  // All three are stored, empty or not, so each keeps its place. With no stored line, the title is
  // formatted by the factory.
  entry->Append(EntryPtr(new CommandImpl(std::string(), Kinds::kTitle, {title, quote, options})));
  return entry;
}

boost::shared_ptr<MenuEntry> CreateQuotedTitledMenuEntry(const std::string& title) {
  return CreateTitledMenuEntry(title, Lexical::kDoubleQuote, std::string());
}

// A title command at any place among the entry's children will do, not just the first.
Common::Error RequireMenuTitle(MenuEntry& entry) {
  if (FindKind(entry.Begin(), entry.End(), Kinds::kTitle) != entry.End()) return Common::Error();
  return Fail(COMMON_LINE_TAG, Codes::kNoTitle);
}

}  // namespace Grub
