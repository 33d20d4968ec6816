// The open operations' base: what they opened, and its saved state.
#include <cctype>
#include <string>

#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/object_visitor.h"
#include "engine/core/stage.h"
#include "engine/operations/opened_objects.h"
#include "engine/operations/operation.h"

namespace Fdisk {
namespace Operations {
namespace {

constexpr uint32_t kLoadFailed = 0x100C05;
constexpr uint32_t kLoadFailedMessage = 2424;  // "Failed to load the core."
constexpr uint32_t kConversionFailed = 0x100C04;
constexpr uint32_t kConversionFailedMessage = 2421;  // "Conversion from the string has failed."

const char kSetTag[] = "strid-set:";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the state text from its mark; the mark follows every read.
class StateReader {
 public:
  explicit StateReader(StateText& state) : state_(state) {}

  // The word at the mark, up to the next blank; the mark moves past it and
  // the blanks after it.
  std::string Word() {
    const std::string& text = state_.text;
    size_t end = state_.mark;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    std::string word = text.substr(state_.mark, end - state_.mark);
    state_.mark = static_cast<uint32_t>(end);
    SkipBlanks();
    return word;
  }
  void Expect(const char* token) {
    if (Word() != token) Error::Throw(COMMON_LINE_TAG, kLoadFailed, Common::Msg(kLoadFailedMessage));
  }
  uint32_t Count() {
    const std::string word = Word();
    uint32_t count = 0;
    for (char c : word) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        Error::Throw(COMMON_LINE_TAG, kConversionFailed, Common::Msg(kConversionFailedMessage));
      count = count * 10 + static_cast<uint32_t>(c - '0');
    }
    return count;
  }
  // The text up to the next ';' (blanks before it belong to the id).
  std::string Id() {
    const std::string& text = state_.text;
    size_t end = text.find(';', state_.mark);
    if (end == std::string::npos) end = text.size();
    std::string id = text.substr(state_.mark, end - state_.mark);
    state_.mark = static_cast<uint32_t>(end);
    SkipBlanks();
    return id;
  }
  void SkipBlanks() {
    while (state_.mark < state_.text.size() && IsBlank(state_.text[state_.mark])) ++state_.mark;
  }

 private:
  StateText& state_;
};

void Append(StateText& state, const std::string& token) {
  state.text += token;
  state.text += ' ';
  StateReader(state).SkipBlanks();
}

}  // namespace

OpenOperationImpl::OpenOperationImpl(const WiseObject<StageImpl>& stage, const NamedVars::VarContainer& parameters,
                                     uint32_t stageKind, Observer* observer)
    : OperationImpl(stage, parameters, stageKind, observer) {}

OpenOperationImpl::~OpenOperationImpl() = default;

OpenState& OpenOperationImpl::GetOpenState() {
  if (!openState_) openState_.reset(new OpenState(GetStage(), OpenState::IdSet()));
  return *openState_;
}

std::list<ObjectHandle> OpenOperationImpl::GetOpenedHandles() { return GetOpenState().GetHandles(); }

void OpenOperationImpl::SaveState(StateText& state) {
  const OpenState::IdSet ids = GetOpenState().GetIds();
  Append(state, kSetTag);
  Append(state, "[");
  Append(state, std::to_string(ids.size()));
  Append(state, "]");
  Append(state, "[");
  for (const std::string& id : ids) Append(state, id + ";");
  Append(state, "]");
}

void OpenOperationImpl::LoadState(StateText& state) {
  if (state.text.empty() || state.mark >= state.text.size()) return;
  StateReader reader(state);
  reader.Expect(kSetTag);
  reader.Expect("[");
  const uint32_t count = reader.Count();
  reader.Expect("]");
  reader.Expect("[");
  OpenState::IdSet ids;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string id = reader.Id();
    reader.Expect(";");
    if (!ids.insert(id).second)
      Error::Throw(COMMON_LINE_TAG, Codes::kIdNotFound, Common::Msg(Messages::kIdNotFound));
  }
  reader.Expect("]");
  openState_.reset(new OpenState(GetStage(), ids));
}

}  // namespace Operations
}  // namespace Fdisk
