#pragma once
// Replaced by the resizer's clone transmitter (resizer::CloneTransmitter
// built by resizer::CloneTransmitter::Create): a builder that keeps every
// image added and every commit, installed as the factory for as long as
// the fixture lives. A commit writes `streamed` into the output, so that a
// test sees the bytes reach the copy target.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "engine/platform/snapshot_volume.h"
#include "resizer/clone_transmitter.h"

namespace Fakes {

struct CloneTransmitterScript {
  struct Image {
    uint32_t tag = 0;
    Fdisk::SnapshotVolume* snapshot = nullptr;  // as added; owned by the transmitter
    resizer::PartitionInformation information;
    resizer::VolumeDescription description;
    bool flag = false;
  };
  struct Commit {
    const volatile bool* cancel = nullptr;
    BackupImageBuilder::CommitCallback* callback = nullptr;
    ResizerCallback* progress = nullptr;
  };

  uint32_t created = 0;
  uint32_t destroyed = 0;
  std::vector<Image> images;
  std::vector<Commit> commits;
  // The output the last transmitter was made over, while it lives.
  o_file* output = nullptr;
  std::vector<uint8_t> streamed;
  Common::Error createError;
  Common::Error commitError;
};

class FakeCloneTransmitter : public resizer::CloneTransmitter {
 public:
  FakeCloneTransmitter(CloneTransmitterScript& script, std::unique_ptr<o_file> output)
      : script_(script), output_(std::move(output)) {
    ++script_.created;
    script_.output = output_.get();
  }
  ~FakeCloneTransmitter() override {
    ++script_.destroyed;
    script_.output = nullptr;
  }

  void GetParameters(BackupImageBuilderParameters& parameters) override { parameters = parameters_; }
  void SetParameters(const BackupImageBuilderParameters& parameters) override { parameters_ = parameters; }
  void AddImage(uint32_t tag, const resizer::PartitionInformation& information,
                const resizer::VolumeDescription& description, bool flag) override {
    AddSnapshotImage(tag, nullptr, information, description, flag);
  }
  void AnnounceImages(CommitCallback*) override {}
  void AddSnapshotImage(uint32_t tag, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                        const resizer::PartitionInformation& information, const resizer::VolumeDescription& description,
                        bool flag) override {
    CloneTransmitterScript::Image image;
    image.tag = tag;
    image.snapshot = snapshot.get();
    image.information = information;
    image.description = description;
    image.flag = flag;
    script_.images.push_back(image);
    snapshots_.push_back(std::move(snapshot));
  }
  Common::Error Commit(const volatile bool* cancel, CommitCallback* callback, ResizerCallback* progress) override {
    script_.commits.push_back(CloneTransmitterScript::Commit{cancel, callback, progress});
    if (script_.commitError.Failed()) return script_.commitError;
    if (!script_.streamed.empty()) {
      uint32_t count = 0;
      output_->Write(script_.streamed.data(), static_cast<uint32_t>(script_.streamed.size()), count);
      output_->Flush();
    }
    return Common::Error();
  }

 private:
  CloneTransmitterScript& script_;
  std::unique_ptr<o_file> output_;
  std::vector<std::unique_ptr<Fdisk::SnapshotVolume>> snapshots_;
  BackupImageBuilderParameters parameters_;
};

// Installs the recording factory; the one before comes back when it goes.
class InstalledCloneTransmitter {
 public:
  InstalledCloneTransmitter() : before_(resizer::InstalledCloneTransmitterFactory()) {
    CloneTransmitterScript* script = &script_;
    resizer::InstalledCloneTransmitterFactory() = [script](std::unique_ptr<o_file> output,
                                                           std::unique_ptr<resizer::CloneTransmitter>& made) {
      if (script->createError.Failed()) return script->createError;
      made.reset(new FakeCloneTransmitter(*script, std::move(output)));
      return Common::Error();
    };
  }
  ~InstalledCloneTransmitter() { resizer::InstalledCloneTransmitterFactory() = before_; }
  InstalledCloneTransmitter(const InstalledCloneTransmitter&) = delete;
  InstalledCloneTransmitter& operator=(const InstalledCloneTransmitter&) = delete;

  CloneTransmitterScript& Script() noexcept { return script_; }

 private:
  CloneTransmitterScript script_;
  resizer::CloneTransmitterFactory before_;
};

}  // namespace Fakes
