#include "api/commands/object_tracking.h"

#include <list>
#include <mutex>

#include "api/commands/command_data_holder.h"
#include "api/commands/commands.h"
#include "api/view/api_error.h"
#include "common/line_tag.h"

namespace Zoapi {
namespace ObjectTracking {
namespace {

using Bag = Fdisk::NamedVars::VarContainer;

// The node classes: the step's data and, for three kinds, one more symbol.
template <class Kind>
class NodeImpl : public Kind {
 public:
  explicit NodeImpl(const NodeData& data) : data_(data) {}
  void Accept(NodeVisitor& visitor) override { visitor.Visit(static_cast<const Kind&>(*this)); }
  void Accept(NodeVisitor& visitor) const override { visitor.Visit(static_cast<const Kind&>(*this)); }
  ModelState GetState() override { return {data_.after.stage, data_.after.mapping}; }
  ModelState GetState() const override { return {data_.after.stage, data_.after.mapping}; }
  boost::shared_ptr<CommandBase> GetCommand() const override { return data_.before.command; }
  Symbol GetSymbol() const override { return data_.symbol; }
  Symbol GetOriginSymbol() const override { return data_.symbol; }

 protected:
  const NodeData& Data() const { return data_; }

 private:
  NodeData data_;
};

class LoadNodeImpl : public NodeImpl<LoadNode> {
 public:
  using NodeImpl::NodeImpl;
  // Nothing came before the load.
  Symbol GetOriginSymbol() const override { return Symbol(); }
};

class CreateNodeImpl : public NodeImpl<CreateNode> {
 public:
  using NodeImpl::NodeImpl;
  Symbol GetOriginSymbol() const override { return Symbol(); }
};

class MoveNodeImpl : public NodeImpl<MoveNode> {
 public:
  using NodeImpl::NodeImpl;
};

class FormatNodeImpl : public NodeImpl<FormatNode> {
 public:
  using NodeImpl::NodeImpl;
};

class CopyNodeImpl : public NodeImpl<CopyNode> {
 public:
  CopyNodeImpl(const NodeData& data, Symbol source) : NodeImpl(data), source_(source) {}
  Symbol GetSourceSymbol() const override { return source_; }
  // The copy's content is its source's.
  Symbol GetOriginSymbol() const override { return source_; }

 private:
  Symbol source_;
};

class MergeNodeImpl : public NodeImpl<MergeNode> {
 public:
  MergeNodeImpl(const NodeData& data, Symbol source) : NodeImpl(data), source_(source) {}
  Symbol GetSourceSymbol() const override { return source_; }

 private:
  Symbol source_;
};

class SplitNodeImpl : public NodeImpl<SplitNode> {
 public:
  SplitNodeImpl(const NodeData& data, Symbol result) : NodeImpl(data), result_(result) {}
  Symbol GetResultSymbol() const override { return result_; }
  // The split-off volume did not exist before the split.
  Symbol GetOriginSymbol() const override { return result_ == GetSymbol() ? Symbol() : GetSymbol(); }

 private:
  Symbol result_;
};

class NodeCreator {
 public:
  // Empty when the step does not concern the tracked object this way.
  virtual NodePtr Create(const NodeData& data) const = 0;

 protected:
  ~NodeCreator() = default;
};

template <class Command>
bool Is(const CommandBase& command) {
  return command.GetName() == Command::CommandName();
}

Symbol SourcePortionSymbol(const Bag& parameters) {
  return parameters.Get(Fdisk::OperationKeys::Source).Get(VmTagPortionSymbol);
}

template <class Kind>
class NodeCreatorT;

template <>
class NodeCreatorT<FormatNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const CommandBase& command = *data.before.command;
    if (!Is<Commands::Format>(command)) return NodePtr();
    if (command.GetParameters().Get(VmTagPortionSymbol) != data.symbol) return NodePtr();
    return NodePtr(new FormatNodeImpl(data));
  }
};

template <>
class NodeCreatorT<SplitNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const CommandBase& command = *data.before.command;
    if (!Is<Commands::Split>(command)) return NodePtr();
    const Symbol source = SourcePortionSymbol(command.GetParameters());
    const Symbol result = static_cast<const Commands::Split&>(command).GetResultSymbol();
    if (source == data.symbol) return NodePtr(new SplitNodeImpl(data, result));
    if (result == data.symbol) return NodePtr(new SplitNodeImpl(data, data.symbol));
    return NodePtr();
  }
};

template <>
class NodeCreatorT<MergeNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const CommandBase& command = *data.before.command;
    if (!Is<Commands::Merge>(command)) return NodePtr();
    if (command.GetParameters().Get(VmTagPortionSymbol) != data.symbol) return NodePtr();
    return NodePtr(new MergeNodeImpl(data, SourcePortionSymbol(command.GetParameters())));
  }
};

template <>
class NodeCreatorT<MoveNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const CommandBase& command = *data.before.command;
    if (!Is<Commands::Move>(command)) return NodePtr();
    if (SourcePortionSymbol(command.GetParameters()) != data.symbol) return NodePtr();
    return NodePtr(new MoveNodeImpl(data));
  }
};

template <>
class NodeCreatorT<CopyNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const SymbolMap copies = data.before.command->GetParameters().GetOr(VmTagCopiedSymbolsMap, SymbolMap());
    for (const auto& copy : copies) {
      if (copy.second != data.symbol) continue;
      if (copy.first == Symbol()) return NodePtr();
      return NodePtr(new CopyNodeImpl(data, copy.first));
    }
    return NodePtr();
  }
};

template <>
class NodeCreatorT<CreateNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const Bag& parameters = data.before.command->GetParameters();
    if (!parameters.Has(VmTagNewOrderedSymbolList)) return NodePtr();
    for (const Symbol& created : parameters.Get(VmTagNewOrderedSymbolList))
      if (created == data.symbol) return NodePtr(new CreateNodeImpl(data));
    return NodePtr();
  }
};

template <>
class NodeCreatorT<LoadNode> : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    const PersistentIdSymbolMap loaded =
        data.before.command->GetParameters().GetOr(VmTagPersistentIDToSymbolMap, PersistentIdSymbolMap());
    for (const auto& object : loaded)
      if (object.second == data.symbol) return NodePtr(new LoadNodeImpl(data));
    return NodePtr();
  }
};

class NodeCreatorList : public NodeCreator {
 public:
  NodePtr Create(const NodeData& data) const override {
    for (const auto& creator : creators_) {
      NodePtr node = creator->Create(data);
      if (node) return node;
    }
    return NodePtr();
  }

 protected:
  ~NodeCreatorList() = default;
  std::list<boost::shared_ptr<const NodeCreator>> creators_;
};

// The unit nearest the base is built first, so the last kind of the list
// asks first.
template <class Kind, class Base>
class NodeCreatorCompleteListUnit : public Base {
 public:
  NodeCreatorCompleteListUnit() {
    this->creators_.push_back(boost::shared_ptr<const NodeCreator>(new NodeCreatorT<Kind>()));
  }
};

class NodeCreatorCompleteList
    : public OrvCommon::TL::LinearHierarchy<Kinds, OrvCommon::TL::LinearHierarchyUnitMaker<NodeCreatorCompleteListUnit>,
                                            NodeCreatorList> {};

const NodeCreator& Creators() {
  static const NodeCreatorCompleteList creators;
  return creators;
}

class OriginMountNodeDetector : public NodeVisitor {
 public:
  explicit OriginMountNodeDetector(bool* found) : found_(found) {}
  void Visit(const LoadNode&) override { *found_ = true; }
  void Visit(const CreateNode&) override { ThrowError(COMMON_LINE_TAG, Codes::kCommitRequired, Messages::kCommitRequired); }
  void Visit(const SplitNode&) override { ThrowError(COMMON_LINE_TAG, Codes::kCommitRequired, Messages::kCommitRequired); }
  void Visit(const MergeNode&) override { ThrowError(COMMON_LINE_TAG, Codes::kCommitRequired, Messages::kCommitRequired); }
  void Visit(const FormatNode&) override { ThrowError(COMMON_LINE_TAG, Codes::kCommitRequired, Messages::kCommitRequired); }
  void Visit(const CopyNode&) override {}
  void Visit(const MoveNode&) override {}

 private:
  bool* found_;
};

}  // namespace

EnumeratorImpl::EnumeratorImpl(const StoredCommandList& commands, Symbol symbol)
    : commands_(commands),
      position_(commands_.end()),
      next_(commands_.end()),
      initialSymbol_(symbol),
      trackedSymbol_(symbol) {}

bool EnumeratorImpl::IsValid() const { return position_ != commands_.begin(); }

void EnumeratorImpl::Next() {
  if (IsValid()) {
    next_ = position_;
    --position_;
  }
  while (IsValid()) {
    NodeData data{*std::prev(position_), *position_, trackedSymbol_};
    NodePtr node = Creators().Create(data);
    if (node) {
      current_ = node;
      trackedSymbol_ = node->GetOriginSymbol();
      return;
    }
    next_ = position_;
    --position_;
  }
}

void EnumeratorImpl::Reset() {
  position_ = commands_.end();
  next_ = commands_.end();
  current_.reset();
  trackedSymbol_ = initialSymbol_;
  Next();
}

OrvCommon::Enumerator<NodePtr> EnumerateNodes(const StoredCommandList& commands, const Symbol& symbol) {
  boost::shared_ptr<EnumeratorImpl> impl(new EnumeratorImpl(commands, symbol));
  impl->Reset();
  return OrvCommon::Enumerator<NodePtr>(impl);
}

NodePtr FindOriginMountNode(const StoredCommandList& commands, const Symbol& symbol) {
  for (OrvCommon::Enumerator<NodePtr> nodes = EnumerateNodes(commands, symbol); nodes.IsValid(); nodes.Next()) {
    bool found = false;
    OriginMountNodeDetector detector(&found);
    nodes.Current()->Accept(detector);
    if (found) return nodes.Current();
  }
  ThrowError(COMMON_LINE_TAG, Codes::kInternalError, Messages::kInternalError);
}

}  // namespace ObjectTracking
}  // namespace Zoapi
