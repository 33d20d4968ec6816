/*
 * Reads each routine record field by field in a fixed order through LoadField, and writes the
 * search result. Each field has first version 1, so a failed read is dropped only while the
 * deserializer reports version 0; from 1 on it is traced and rethrown.
 */
#include "component/packets/routine_parameters.h"

namespace Serialization {

using namespace DiskManagementEx;

void Codec<ComputerIdentifier>::Load(Deserializer& d, ComputerIdentifier& v) {
  LoadField(d, "ID", v.ID, 1);
  LoadField(d, "ArchiveUri", v.ArchiveUri, 1);
  LoadField(d, "SliceID", v.SliceID, 1);
  LoadField(d, "LoginCredentials", v.LoginCredentials, 1);
}

void Codec<RestoreOptions>::Load(Deserializer& d, RestoreOptions& v) { LoadField(d, "UseQuillmend", v.UseQuillmend, 1); }

void Codec<FillPattern>::Load(Deserializer& d, FillPattern& v) { LoadField(d, "Blob", v.Blob, 1); }

void Codec<SearchRequest>::Load(Deserializer& d, SearchRequest& v) {
  LoadField(d, "Pattern", v.Pattern, 1);
  LoadField(d, "CodePage", v.CodePage, 1);
  LoadField(d, "IgnoreCase", v.IgnoreCase, 1);
  LoadField(d, "SearchAtSectorOffset", v.SearchAtSectorOffset, 1);
}

// An unset Position is still written, as an optional whose is_init is false.
void Codec<SearchResult>::Save(Serializer& s, const SearchResult& v) { SaveField(s, "Position", v.Position); }
void Codec<SearchResult>::Load(Deserializer& d, SearchResult& v) { LoadField(d, "Position", v.Position, 1); }

}  // namespace Serialization
