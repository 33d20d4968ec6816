#pragma once
// A file that passes every operation on to a file it holds, adding only what
// it keeps while that file is open. An error pending on the delegate refuses
// every call; after each call the held file's error moves to the delegate.
#include <memory>
#include <utility>

#include "common/file.h"

template <class Holder>
class rio_file_delegate_base : public rio_file {
 public:
  explicit rio_file_delegate_base(Holder held) : held_(std::move(held)) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    held_->Read(buffer, size, count);
    Take();
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    held_->Write(buffer, size, count);
    Take();
  }
  void Flush() override { Forward([&] { held_->Flush(); }); }
  void Rewind() override { Forward([&] { held_->Rewind(); }); }
  uint64_t GetSize() override { return Answer([&] { return held_->GetSize(); }); }
  void Seek(uint64_t position) override { Forward([&] { held_->Seek(position); }); }
  uint64_t Tell(int64_t offset) override { return Answer([&] { return held_->Tell(offset); }); }
  uint64_t SeekEnd(uint64_t offset) override { return Answer([&] { return held_->SeekEnd(offset); }); }
  void LockShared(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&] { held_->LockShared(offset, length, wait); });
  }
  void LockExclusive(uint64_t offset, uint64_t length, bool wait) override {
    Forward([&] { held_->LockExclusive(offset, length, wait); });
  }
  void Unlock(uint64_t offset, uint64_t length) override { Forward([&] { held_->Unlock(offset, length); }); }
  void SetSize(uint64_t size) override { Forward([&] { held_->SetSize(size); }); }
  void Control(void* request) override { Forward([&] { held_->Control(request); }); }

  rio_file* Held() const noexcept { return &*held_; }

 protected:
  template <class F>
  void Forward(F&& call) {
    if (HasError()) return;
    call();
    Take();
  }
  template <class F>
  uint64_t Answer(F&& call) {
    if (HasError()) return 0;
    const uint64_t result = call();
    Take();
    return result;
  }
  void Take() {
    Common::Error moved = held_->TakeError();
    if (moved.Failed()) ReplaceError(moved);
  }

 private:
  Holder held_;
};

using rio_file_delegate = rio_file_delegate_base<std::unique_ptr<rio_file>>;
