#include "filecopy/backup_stream.h"

#include "common/line_tag.h"
#include "filecopy/backup_pipe.h"

namespace Fdisk {
namespace Files {

class FileWriterImpl::OutputFile : public file_backup_stream {
 public:
  explicit OutputFile(FileWriterImpl& owner) : owner_(owner) {}
  ~OutputFile() override {
    if (open_) owner_.pipe_.Close(RendezvousPipe::kWrite);
    owner_.ready_ = true;
  }
  void Write(raw_data*& data) override {
    // Bytes for a chunk the consumer left are dropped.
    if (HasError() || !open_ || data == nullptr || data->length == 0) return;
    uint32_t moved = 0;
    if (pipe().Transfer(RendezvousPipe::kWrite, data->buffer + data->offset, data->length, moved) == 0)
      open_ = false;
  }

 private:
  RendezvousPipe& pipe() noexcept { return owner_.pipe_; }
  FileWriterImpl& owner_;
  bool open_ = true;
};

file_backup_stream* FileWriterImpl::CreateStream(uint8_t kind) {
  if (HasError()) return nullptr;
  if (!ready_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }
  ready_ = false;
  uint32_t moved = 0;
  if (pipe_.Transfer(RendezvousPipe::kWrite, &kind, 1, moved) == 0) {
    SetError(Common::Error(COMMON_LINE_TAG, kErrConsumerGone));
    return nullptr;
  }
  TakeError();
  return new OutputFile(*this);
}

void FileWriterImpl::Close() {
  if (!ready_) return;
  pipe_.Close(RendezvousPipe::kWrite);
  ready_ = false;
}

class FileReaderImpl::InputFile : public backup_chunk_file {
 public:
  explicit InputFile(FileReaderImpl& owner) : owner_(owner) {}
  ~InputFile() override {
    if (open_) owner_.pipe_.Close(RendezvousPipe::kRead);
    owner_.ready_ = true;
  }
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError() || !open_ || size == 0) return;
    if (owner_.pipe_.Transfer(RendezvousPipe::kRead, buffer, size, count) == 0) open_ = false;
  }

 private:
  FileReaderImpl& owner_;
  bool open_ = true;
};

ri_file* FileReaderImpl::NextStream(uint8_t& kind) {
  kind = 0;
  if (HasError()) return nullptr;
  if (!ready_) {
    SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }
  ready_ = false;
  TakeError();
  uint32_t moved = 0;
  if (pipe_.Transfer(RendezvousPipe::kRead, &kind, 1, moved) == 0) return nullptr;
  return new InputFile(*this);
}

void FileReaderImpl::Close() {
  if (!ready_) return;
  pipe_.Abandon();
  ready_ = false;
}

}  // namespace Files
}  // namespace Fdisk
