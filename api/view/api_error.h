/*
 * Pairs numeric error codes with message-table entries and carries both in one exception type. A
 * thrower passes the two constants of the same name, and the constructor turns the message number
 * into text. Code that catches an error can search its chain of reasons for a code and wrap it in
 * a new error with the old one as reason. The log line gathers pieces through its stream operators
 * and writes them out in its destructor, so its scope decides when the trace appears.
 */
#pragma once
// The API's exception and its debug log line. API errors carry facility
// 0x36 and a message-table text; the API traces as component 54.
#include <cstdint>
#include <list>
#include <string>

#include "common/error.h"

namespace Zoapi {

class Symbol;

// Adds no data to its base, so copying one into a Common::Error, as the log line's list does,
// loses only the type. A handler for Common::Error catches it as well.
class Error : public Common::Error {
 public:
  Error() noexcept = default;
  // Takes the text directly, without a message-table lookup.
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept : Common::Error(lineTag, code, text) {}
  // The text is the message table's entry `message`.
  Error(uint64_t lineTag, uint32_t code, uint32_t message);
  // A reason with code 0 is not attached; with code 0 itself the error is
  // the reason.
  Error(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& reason);
  // Explicit, so an engine error becomes an API error only where the code asks for it; the code is
  // not changed to one of those below.
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}
};

namespace Codes {
// Each value is 0x36 in the upper half and a number in the lower 16 bits: 0x3600C8 is 0x36 and
// 200.
constexpr uint32_t kWrongTime = 0x360001;
constexpr uint32_t kWeakPtrExpired = 0x360002;
// CheckCommandPreconditions throws this when no tracking node exists for the symbol a split names.
constexpr uint32_t kInternalError = 0x360003;
constexpr uint32_t kNotSupported = 0x360005;
constexpr uint32_t kNotSerializable = 0x360064;
constexpr uint32_t kCommandNotSerializable = 0x360065;
constexpr uint32_t kBadNewHandlesOrder = 0x360069;
// RefreshView uses this for a failed refresh of the master and for a failure while the queue is
// applied again; the cause is attached as the reason.
constexpr uint32_t kRefreshFailed = 0x36006A;
constexpr uint32_t kRestartRequired = 0x36006B;
constexpr uint32_t kUnsupportedValue = 0x36006C;
constexpr uint32_t kScriptFormat = 0x36006D;
constexpr uint32_t kVolumeNotFound = 0x3600C8;
constexpr uint32_t kDiskSpaceNotFound = 0x3600CA;
constexpr uint32_t kMachineNotFound = 0x3600CB;
constexpr uint32_t kDiskNotFound = 0x3600CC;
constexpr uint32_t kDiskGroupNotFound = 0x3600CD;
constexpr uint32_t kArchiveNotFound = 0x3600CE;
constexpr uint32_t kOperatingSystemNotFound = 0x3600D1;
constexpr uint32_t kLockedRunFailed = 0x360190;
constexpr uint32_t kEnvironmentRunFailed = 0x360191;
constexpr uint32_t kOperationFailed = 0x360192;
constexpr uint32_t kOperationException = 0x360193;
constexpr uint32_t kProbeFailed = 0x360194;
// ApplyCommandChecked looks for this anywhere in the chain and then throws kMissingObject with the
// caught error as reason, so callers of that function should test for kMissingObject.
constexpr uint32_t kIncorrectId = 0x360197;
constexpr uint32_t kMissingObject = 0x360198;
constexpr uint32_t kCanceled = 0x360199;
constexpr uint32_t kFourPrimaries = 0x36019A;
constexpr uint32_t kLastHealthyMirror = 0x36019B;
constexpr uint32_t kSingleHealthyMirror = 0x36019C;
constexpr uint32_t kUnhealthyMirror = 0x36019D;
constexpr uint32_t kAnalyzeFailed = 0x36019E;
constexpr uint32_t kNoContiguousSpaceForBootMirror = 0x36019F;
constexpr uint32_t kNoSpaceForSystemMirror = 0x3601A0;
constexpr uint32_t kUnknownFileSystemOnConvert = 0x3601F4;
constexpr uint32_t kCorruptFileSystemOnConvert = 0x3601F6;
constexpr uint32_t kSymbolUnresolved = 0x360258;
constexpr uint32_t kHandleExists = 0x360259;
constexpr uint32_t kSymbolExists = 0x36025A;
constexpr uint32_t kNeedsVolumeFreeSpace = 0x3602BC;
constexpr uint32_t kDiskReadError = 0x3602BD;
constexpr uint32_t kDiskWriteError = 0x3602BE;
constexpr uint32_t kCorruptFileSystem = 0x3602BF;
// Thrown for a split on a virtual view when the object's current node is not a load node.
constexpr uint32_t kCommitRequired = 0x3602C0;
constexpr uint32_t kVolumeUnavailable = 0x3602C1;
constexpr uint32_t kFileSystemResizeRestriction = 0x3602C2;
constexpr uint32_t kNotEnoughSpace = 0x3602C3;
// ApplyCommandChecked throws this when the chain holds 0x10303A. It tests for a missing object
// first, so a chain with both codes gives kMissingObject.
constexpr uint32_t kDataGrewBeforeShrink = 0x3602C4;
constexpr uint32_t kCannotHide = 0x3602C5;
constexpr uint32_t kLoaderReactivationFailed = 0x360320;
}  // namespace Codes

// The message-table entry of each code, under the code's name.
namespace Messages {
// The entries do not follow the order of the codes, so one cannot be computed from the other:
// 0x3602C0 goes with 988 and 0x3602C1 with 1026. Codes and messages are both uint32_t, so the
// compiler accepts a mismatched or swapped pair; a new code needs its entry here under the same
// name.
constexpr uint32_t kWrongTime = 1001;
constexpr uint32_t kWeakPtrExpired = 1012;
constexpr uint32_t kInternalError = 1002;
constexpr uint32_t kNotSupported = 1004;
constexpr uint32_t kNotSerializable = 1021;
constexpr uint32_t kCommandNotSerializable = 986;
constexpr uint32_t kBadNewHandlesOrder = 977;
constexpr uint32_t kRefreshFailed = 1014;
constexpr uint32_t kRestartRequired = 1013;
constexpr uint32_t kUnsupportedValue = 1015;
constexpr uint32_t kScriptFormat = 1020;
constexpr uint32_t kVolumeNotFound = 1025;
constexpr uint32_t kDiskSpaceNotFound = 993;
constexpr uint32_t kMachineNotFound = 989;
constexpr uint32_t kDiskNotFound = 995;
constexpr uint32_t kDiskGroupNotFound = 994;
constexpr uint32_t kArchiveNotFound = 975;
constexpr uint32_t kOperatingSystemNotFound = 1006;
constexpr uint32_t kLockedRunFailed = 1027;
constexpr uint32_t kEnvironmentRunFailed = 1140;
constexpr uint32_t kOperationFailed = 1029;
constexpr uint32_t kOperationException = 1030;
constexpr uint32_t kProbeFailed = 1031;
constexpr uint32_t kIncorrectId = 984;
constexpr uint32_t kMissingObject = 987;
constexpr uint32_t kCanceled = 983;
constexpr uint32_t kFourPrimaries = 998;
constexpr uint32_t kLastHealthyMirror = 982;
constexpr uint32_t kSingleHealthyMirror = 980;
constexpr uint32_t kUnhealthyMirror = 981;
constexpr uint32_t kAnalyzeFailed = 1028;
constexpr uint32_t kNoContiguousSpaceForBootMirror = 1005;
constexpr uint32_t kNoSpaceForSystemMirror = 979;
constexpr uint32_t kUnknownFileSystemOnConvert = 991;
constexpr uint32_t kCorruptFileSystemOnConvert = 990;
constexpr uint32_t kSymbolUnresolved = 1017;
constexpr uint32_t kHandleExists = 1016;
constexpr uint32_t kSymbolExists = 1018;
constexpr uint32_t kNeedsVolumeFreeSpace = 1008;
constexpr uint32_t kDiskReadError = 996;
constexpr uint32_t kDiskWriteError = 997;
constexpr uint32_t kCorruptFileSystem = 992;
constexpr uint32_t kCommitRequired = 988;
constexpr uint32_t kVolumeUnavailable = 1026;
constexpr uint32_t kFileSystemResizeRestriction = 999;
constexpr uint32_t kNotEnoughSpace = 1007;
constexpr uint32_t kDataGrewBeforeShrink = 1024;
constexpr uint32_t kCannotHide = 1023;
constexpr uint32_t kLoaderReactivationFailed = 1010;
}  // namespace Messages

// Throws Zoapi::Error with the code and the text of the message.
[[noreturn]] void ThrowError(uint64_t lineTag, uint32_t code, uint32_t message);
// True when the error or one of its reasons has the code; code 0 never
// matches.
bool ChainHasCode(const Common::Error& error, uint32_t code);

// Also used outside the log line: View::ApplyCommand traces a command's description under this
// component, at level 2.
constexpr uint32_t kTraceComponent = 54;
constexpr int32_t kDebugLevel = 1;

// Collects text and errors; traces them at level 1 when it ends. Raises
// nothing.
class DebugLogLine {
 public:
  DebugLogLine() = default;
  // A copy would trace the same text and errors a second time when it is destroyed.
  DebugLogLine(const DebugLogLine&) = delete;
  DebugLogLine& operator=(const DebugLogLine&) = delete;
  ~DebugLogLine();

  // 8-bit pieces are widened one byte per code unit.
  DebugLogLine& operator<<(const char* text);
  DebugLogLine& operator<<(const std::string& text);
  // Appends the whole string by its length, unlike the 8-bit overloads, which stop at a null.
  DebugLogLine& operator<<(const std::u16string& text);
  DebugLogLine& operator<<(const Symbol& symbol);
  // The error does not become part of the text. It is traced on its own after the text, wherever
  // it stood in the stream expression.
  DebugLogLine& operator<<(const Common::Error& error);

 private:
  // While this is empty no text line is traced, but collected errors still are.
  std::u16string text_;
  // Holds copies, traced in the order they were added, so a caught error may be gone before the
  // line ends.
  std::list<Common::Error> errors_;
};

}  // namespace Zoapi
