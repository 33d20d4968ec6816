#pragma once
// A routine object: one call of one component method, packaged for the host.
// Invoke runs the method, writes the reply packet and hands it to the host's
// reply handler; the argument handling lives in the typed RoutineImpl.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/serialization/serializer.h"
#include "hostlibs/dravenel/component_host.h"

namespace Binding {
namespace Detail {

// What a routine answers, without calling its method, when the request left
// one of its in-arguments unread (a missing or unreadable element).
struct IncompleteRequestAnswer {
  uint32_t code;
  uint32_t message;     // message-table entry, or 0 for `text`
  const char* text;
};

struct RoutineIdentity {
  std::string componentName;
  std::string routineName;
  uint64_t version = 0;
  // Null: the method runs with the defaults of the unread arguments.
  const IncompleteRequestAnswer* whenIncomplete = nullptr;
};

// The sector editor acts on the disk: its Write, Fill and Copy refuse a
// request that left an argument unread rather than write at a default
// place. Null for every other routine.
const IncompleteRequestAnswer* SectorEditorIncompleteAnswer(const std::string& routine);

// "request_<component>_<routine>" and "reply_<component>_<routine>".
std::string RequestElementName(const std::string& component, const std::string& routine);
std::string ReplyElementName(const std::string& component, const std::string& routine);
extern const std::string kResultElement;

class RoutineBase : public Core::Routine {
 public:
  RoutineBase(const RoutineIdentity& identity, const std::shared_ptr<Core::ReplyHandler>& handler);
  ~RoutineBase() override = default;
  RoutineBase(const RoutineBase&) = delete;
  RoutineBase& operator=(const RoutineBase&) = delete;

  Common::Error Invoke() override;

  const std::string& ComponentName() const { return componentName_; }
  const std::string& RoutineName() const { return routineName_; }
  uint64_t Version() const { return version_; }

 protected:
  virtual Common::Error Call() = 0;
  // Only after a call that answered no error.
  virtual void SaveArguments(Serialization::Serializer& writer) = 0;
  void MarkArgumentUnread() { argumentUnread_ = true; }

 private:
  // A finished reply: its bytes are the writer's own, not a copy, and live
  // as long as it does.
  struct Reply {
    Reply() = default;
    explicit Reply(std::unique_ptr<Serialization::Serializer> finished) : writer(std::move(finished)) {
      bytes = writer->FinishDocument(size, kept);
    }
    std::unique_ptr<Serialization::Serializer> writer;
    std::vector<uint8_t> kept;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
  };

  Common::Error CallGuarded();
  Reply WriteReply(const Common::Error& result);

  std::string componentName_;
  std::string routineName_;
  uint64_t version_;
  std::weak_ptr<Core::ReplyHandler> handler_;
  const IncompleteRequestAnswer* whenIncomplete_;
  bool argumentUnread_ = false;
};

}  // namespace Detail
}  // namespace Binding
