#include "component/binding/routine_base.h"

#include <new>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "common/serialization/xml_packet_writer.h"
#include "component/binding/binding_errors.h"

namespace Binding {
namespace Detail {

namespace {

const std::string kRequest = "request";
const std::string kReply = "reply";
const std::string kSeparator = "_";

Common::Error Wrapped(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& reason) {
  Common::Error error(lineTag, code, Common::Msg(message));
  if (!reason.Empty()) error.SetReason(reason);
  return error;
}

}  // namespace

const std::string kResultElement = "result";

const IncompleteRequestAnswer* SectorEditorIncompleteAnswer(const std::string& routine) {
  static const IncompleteRequestAnswer kWrite{Codes::kSectorWriteFailed, Messages::kSectorWriteFailed, nullptr};
  static const IncompleteRequestAnswer kFill{Codes::kSectorFillFailed, 0, kSectorFillFailedText};
  static const IncompleteRequestAnswer kCopy{Codes::kSectorCopyFailed, 0, kSectorCopyFailedText};
  if (routine == "Write") return &kWrite;
  if (routine == "Fill") return &kFill;
  if (routine == "Copy") return &kCopy;
  return nullptr;
}

std::string RequestElementName(const std::string& component, const std::string& routine) {
  return kRequest + kSeparator + component + kSeparator + routine;
}

std::string ReplyElementName(const std::string& component, const std::string& routine) {
  return kReply + kSeparator + component + kSeparator + routine;
}

RoutineBase::RoutineBase(const RoutineIdentity& identity, const std::shared_ptr<Core::ReplyHandler>& handler)
    : componentName_(identity.componentName),
      routineName_(identity.routineName),
      version_(identity.version),
      handler_(handler),
      whenIncomplete_(identity.whenIncomplete) {}

// Whatever the method throws becomes the answer: the host gets a reply for
// every call it makes.
Common::Error RoutineBase::CallGuarded() {
  if (argumentUnread_ && whenIncomplete_ != nullptr) {
    Common::Error refusal = whenIncomplete_->message != 0
                                ? Common::Error(COMMON_LINE_TAG, whenIncomplete_->code, Common::Msg(whenIncomplete_->message))
                                : Common::Error(COMMON_LINE_TAG, whenIncomplete_->code, whenIncomplete_->text);
    refusal.SetReason(Common::Error(COMMON_LINE_TAG, Codes::kSectorInvalidParameters,
                                    Common::Msg(Messages::kInvalidParameters)));
    return refusal;
  }
  try {
    return Call();
  } catch (const Common::Error& thrown) {
    return Wrapped(COMMON_LINE_TAG, Codes::kUnhandledRoutineException, Messages::kUnhandledRoutineException, thrown);
  } catch (const std::bad_alloc&) {
    return Wrapped(COMMON_LINE_TAG, Codes::kUnhandledRoutineException, Messages::kUnhandledRoutineException,
                   Common::Error::NoMemoryError());
  } catch (...) {
    return Wrapped(COMMON_LINE_TAG, Codes::kUnhandledRoutineException, Messages::kUnhandledRoutineException,
                   Common::Error());
  }
}

RoutineBase::Reply RoutineBase::WriteReply(const Common::Error& result) {
  std::unique_ptr<Serialization::Serializer> writer;
  Serialization::CreateXMLPacketSerializer(writer, 2);
  Serialization::SerializerElementGuard reply(*writer,
                                              Serialization::ElementInfo(ReplyElementName(componentName_, routineName_)));
  writer->Write(Serialization::ElementInfo(kResultElement), result);
  if (result.Code() == 0) SaveArguments(*writer);
  reply.End();
  return Reply(std::move(writer));
}

Common::Error RoutineBase::Invoke() {
  Common::Error result = CallGuarded();
  Reply packet;  // handed on from the writer's own bytes
  try {
    packet = WriteReply(result);
  } catch (const Common::Error& failure) {
    packet = Reply();
    result = Wrapped(COMMON_LINE_TAG, Codes::kRoutineSerializeFailed, Messages::kRoutineSerializeFailed, failure);
  } catch (const std::bad_alloc&) {
    packet = Reply();
    result = Wrapped(COMMON_LINE_TAG, Codes::kRoutineSerializeFailed, Messages::kRoutineSerializeFailed,
                     Common::Error::NoMemoryError());
  } catch (...) {
    packet = Reply();
    result = Wrapped(COMMON_LINE_TAG, Codes::kRoutineSerializeFailed, Messages::kRoutineSerializeFailed,
                     Common::Error());
  }
  // The handler's own exceptions are the host's and pass through.
  if (const std::shared_ptr<Core::ReplyHandler> handler = handler_.lock())
    handler->OnReply(result, packet.size == 0 ? nullptr : packet.bytes, static_cast<uint32_t>(packet.size));
  return result;
}

}  // namespace Detail
}  // namespace Binding
