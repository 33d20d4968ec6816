#include "component/packets/view.h"

namespace Serialization {

using namespace DiskManagementEx;

namespace {

template <class Io, class Record>
void ViewFields(Io&& io, Record& v) {
  io("Script", v.Script, 1);
  io("SourceArchiveUri", v.SourceArchiveUri, 1);
  io("Target", v.Target, 1);
  io("Source", v.Source, 1);
  io("ID", v.ID, 1);
  io("CryptoInformation", v.CryptoInformation, 1);
  io("LoginCredentials", v.LoginCredentials, 1);
  io("VerifyBefore", v.VerifyBefore, 1);
  io("VerifyAfter", v.VerifyAfter, 1);
}

template <class Io, class Record>
void CheckpointFields(Io&& io, Record& v) {
  io("Precondition", v.Precondition, 1);
  io("Description", v.Description, 1);
  io("Contexts", v.Contexts, 1);
  io("RebootRequired", v.RebootRequired, 1);
}

}  // namespace

// The archive computer a host opened the view for travels only when it
// names one: its first version lies above the record's, so no reader
// requires it, and a packet without it leaves the reader's as it was.
void Codec<View>::Save(Serializer& s, const View& v) {
  ViewFields(FieldWriter{s}, v);
  if (v.SourceComputerID != Guid()) FieldWriter{s}("SourceComputerID", v.SourceComputerID, 6);
}
void Codec<View>::Load(Deserializer& d, View& v) {
  ViewFields(FieldReader{d}, v);
  FieldReader{d}("SourceComputerID", v.SourceComputerID, 6);
}
void Codec<Checkpoint>::Save(Serializer& s, const Checkpoint& v) { CheckpointFields(FieldWriter{s}, v); }
void Codec<Checkpoint>::Load(Deserializer& d, Checkpoint& v) { CheckpointFields(FieldReader{d}, v); }

}  // namespace Serialization
