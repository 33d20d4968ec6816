#pragma once
// How the queued commands produced an object: a walk back through a view's
// stored command list, from the latest command to the first, with one node
// for every command that loaded, created, copied, moved, merged, split or
// formatted the tracked object. After a node the walk goes on under the
// symbol the object had before that command, so the nodes are the object's
// lineage, most recent first.
#include <boost/shared_ptr.hpp>

#include "api/commandbase/stored_command_list.h"
#include "common/orv/enumerator.h"
#include "common/orv/type_list.h"

namespace Zoapi {
namespace ObjectTracking {

class LoadNode;
class CreateNode;
class CopyNode;
class MoveNode;
class MergeNode;
class SplitNode;
class FormatNode;

// Also the order of the node creators, read from the back: at one step
// Format wins over Split, Merge, Move, Copy, Create and Load.
using Kinds = OrvCommon::TL::MakeTypeList<LoadNode, CreateNode, CopyNode, MoveNode, MergeNode, SplitNode,
                                          FormatNode>::Type;
using ConstKinds = OrvCommon::TL::MakeTypeList<const LoadNode, const CreateNode, const CopyNode, const MoveNode,
                                               const MergeNode, const SplitNode, const FormatNode>::Type;

class NodeVisitor : public OrvCommon::TL::Visitor<ConstKinds, OrvCommon::TL::ObjectAccessPolicies::ByPlainReference> {};

// One step: the stored command with the state it ran on, the state it
// produced, and the tracked symbol, valid in the state after.
struct NodeData {
  StoredCommand before;
  StoredCommand after;
  Symbol symbol;
};

struct ModelState {
  Fdisk::WiseObject<Fdisk::Stage> stage;
  SymbolMapping mapping;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual void Accept(NodeVisitor& visitor) = 0;
  virtual void Accept(NodeVisitor& visitor) const = 0;
  // The state after the node's command.
  virtual ModelState GetState() = 0;
  virtual ModelState GetState() const = 0;
  virtual boost::shared_ptr<CommandBase> GetCommand() const = 0;
  virtual Symbol GetSymbol() const = 0;
  // The symbol the walk goes on under before this step.
  virtual Symbol GetOriginSymbol() const = 0;
};

using NodePtr = boost::shared_ptr<const Node>;

class LoadNode : public Node {};
class CreateNode : public Node {};
class MoveNode : public Node {};
class FormatNode : public Node {};
class CopyNode : public Node {
 public:
  virtual Symbol GetSourceSymbol() const = 0;
};
class MergeNode : public Node {
 public:
  virtual Symbol GetSourceSymbol() const = 0;
};
class SplitNode : public Node {
 public:
  virtual Symbol GetResultSymbol() const = 0;
};

// Owns a copy of the list; the nodes share the stages and commands of
// their steps and own copies of the mappings, so they outlive the view's
// changes.
class EnumeratorImpl : public OrvCommon::Enumerator<NodePtr>::Impl {
 public:
  EnumeratorImpl(const StoredCommandList& commands, Symbol symbol);
  bool IsValid() const override;
  NodePtr Current() const override { return current_; }
  void Next() override;
  void Reset() override;

 private:
  StoredCommandList commands_;
  StoredCommandList::const_iterator position_;
  StoredCommandList::const_iterator next_;
  NodePtr current_;
  Symbol initialSymbol_;
  Symbol trackedSymbol_;
};

// Already on the latest node of the symbol, if any. Errors of the
// parameter bags propagate.
OrvCommon::Enumerator<NodePtr> EnumerateNodes(const StoredCommandList& commands, const Symbol& symbol);

// The load step whose state still holds the object's content: moves and
// copies are followed back; a create, split, merge or format on the way
// is 0x3602C0 "Commit is required.", no load at all 0x360003.
NodePtr FindOriginMountNode(const StoredCommandList& commands, const Symbol& symbol);

}  // namespace ObjectTracking
}  // namespace Zoapi
