#pragma once
// Replaced by the resizer's clone receiver (a MulticastImageReceiver built by
// resizer::CreateCloneReceiver): a receiver that keeps every call it gets,
// installed as the factory for as long as the fixture lives.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "resizer/clone_receiver.h"

namespace Fakes {

struct CloneReceiverScript {
  // Every call in order: "create <hex>", "info <i>", "target <i> <start>
  // <length> <word> <device?>", "receive <hex>", "finish".
  std::vector<std::string> calls;
  // The size volume i needs; a volume without an entry needs 0.
  std::map<uint32_t, uint64_t> required;
  // Volumes the stream carries; an index at or beyond it fails.
  uint32_t volumes = 0;
  // Scripted answers; empty ones succeed.
  Common::Error createError;
  Common::Error targetError;
  Common::Error receiveError;
  Common::Error finishError;
};

// Long records are kept as their length and a hash of their bytes.
inline std::string HexOf(const uint8_t* bytes, uint32_t length) {
  if (length > 1024)
    return std::to_string(length) + "#" +
           std::to_string(std::hash<std::string>()(std::string(reinterpret_cast<const char*>(bytes), length)));
  std::string text;
  char two[3];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    text += two;
  }
  return text;
}

class RecordingCloneReceiver : public MulticastImageReceiver {
 public:
  explicit RecordingCloneReceiver(CloneReceiverScript& script) : script_(script) {}

  uint32_t GetImageCount() override { return script_.volumes; }
  Common::Error GetImageInfo(uint32_t index, resizer::PartitionInformation&, resizer::VolumeDescription&,
                             uint64_t& required) override {
    script_.calls.push_back("info " + std::to_string(index));
    if (index >= script_.volumes) return Common::Error(COMMON_LINE_TAG, 0x70001, "Internal error: invalid image index #2");
    const auto it = script_.required.find(index);
    required = it == script_.required.end() ? 0 : it->second;
    return Common::Error();
  }
  Common::Error SetTarget(uint32_t index, resizer::PartitionInformation& target,
                          const resizer::OperationParameters& parameters) override {
    script_.calls.push_back("target " + std::to_string(index) + " " + std::to_string(target.Start) + " " +
                            std::to_string(target.Size) + " " + std::to_string(parameters.ExtPartitionStart) +
                            (target.Drive != nullptr ? " device" : " none"));
    return script_.targetError;
  }
  uint64_t QueryValue64() override { return 0; }
  uint32_t QueryValue32() override { return 0; }
  Common::Error ReceivePacket(const uint8_t* record, uint32_t length) override {
    script_.calls.push_back("receive " + HexOf(record, length));
    return script_.receiveError;
  }
  Common::Error Commit(const volatile bool*) override {
    script_.calls.push_back("finish");
    return script_.finishError;
  }

 private:
  CloneReceiverScript& script_;
};

// Makes RecordingCloneReceivers over `script` while it lives.
class ScopedCloneReceiverFactory {
 public:
  explicit ScopedCloneReceiverFactory(CloneReceiverScript& script) {
    resizer::InstalledCloneReceiverFactory() = [&script](const uint8_t* header, uint32_t length,
                                                          std::unique_ptr<MulticastImageReceiver>& receiver) {
      script.calls.push_back("create " + HexOf(header, length));
      if (script.createError.Failed()) return script.createError;
      receiver.reset(new RecordingCloneReceiver(script));
      return Common::Error();
    };
  }
  ~ScopedCloneReceiverFactory() { resizer::InstalledCloneReceiverFactory() = nullptr; }
  ScopedCloneReceiverFactory(const ScopedCloneReceiverFactory&) = delete;
  ScopedCloneReceiverFactory& operator=(const ScopedCloneReceiverFactory&) = delete;
};

}  // namespace Fakes
