#pragma once
// The chunk writer and reader of one copy, both over the same rendezvous
// pipe: the producer's thread uses the writer, the consumer's the reader.
// On the pipe each chunk is its kind byte, its bytes and the writer's end
// marker; after the last chunk one more end marker stands where the next
// kind byte would.
#include <cstdint>

#include "filecopy/backup_stream.h"
#include "filecopy/rendezvous_pipe.h"

namespace Fdisk {
namespace Files {

// The writer's error 0x40027 when the consumer has stopped: no text, and
// never the result of a copy.
constexpr uint32_t kErrConsumerGone = 0x40027;

class FileWriterImpl : public FileWriter {
 public:
  explicit FileWriterImpl(RendezvousPipe& pipe) : pipe_(pipe) {}
  file_backup_stream* CreateStream(uint8_t kind) override;
  void Close() override;

 private:
  class OutputFile;
  RendezvousPipe& pipe_;
  bool ready_ = true;
};

class FileReaderImpl : public FileReader {
 public:
  explicit FileReaderImpl(RendezvousPipe& pipe) : pipe_(pipe) {}
  ri_file* NextStream(uint8_t& kind) override;
  void Close() override;
  // Not inside a chunk, and not finished.
  bool IsReady() const noexcept { return ready_; }

 private:
  class InputFile;
  RendezvousPipe& pipe_;
  bool ready_ = true;
};

}  // namespace Files
}  // namespace Fdisk
