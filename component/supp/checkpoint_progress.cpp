#include "component/supp/checkpoint_progress.h"

#include <memory>
#include <vector>

#include "common/serialization/xml_packet_writer.h"

namespace DiskManagementEx {

void SerializeCheckpointProgress(Core::ProgressRecord& record, const CheckpointProgress& progress) {
  std::unique_ptr<Serialization::Serializer> writer;
  Serialization::CreateXMLPacketSerializer(writer, 2);
  writer->Write(Serialization::ElementInfo("TagCheckpointNo"), progress.number);
  writer->Write(Serialization::ElementInfo("TagCheckpointTotal"), progress.total);
  writer->Write(Serialization::ElementInfo("TagCheckpointPercentDone"), progress.percent);
  {
    // The guard traces a failure of the closing itself and goes on.
    Serialization::SerializerElementGuard guard(*writer, Serialization::ElementInfo("TagCheckpoint"));
    // The checkpoint is written at its class version; the optional's codec
    // puts the writer's own version back afterwards, also on failure.
    Serialization::Save(*writer, progress.checkpoint);
  }
  const std::vector<uint8_t> bytes = writer->TakeDocument();
  record.SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace DiskManagementEx
