// corvane_msgzip <messages.tsv> <out.zip>
// Packs the message source table into the message file and wraps it, with
// its resource list, into the zip that every module carries.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_table.h"
#include "tools/msgzip/message_file.h"
#include "tools/msgzip/message_source.h"
#include "tools/msgzip/zip_writer.h"

namespace {

constexpr const char* kMessageItem = "CorvaneEx.msg";
constexpr const char* kResourceListItem = "resource.xml";

int Fail(const std::string& what) {
  std::cerr << "corvane_msgzip: " << what << "\n";
  return 1;
}

bool ReadWholeFile(const std::string& path, std::string& data, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    why = "cannot read " + path;
    return false;
  }
  data = buffer.str();
  return true;
}

// Written beside the target and renamed over it, so a failed run never
// leaves a half-written archive that looks up to date.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& data, std::string& why) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    why = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (std::fflush(f) == 0) && ok;
  int saved = errno;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(temp.c_str());
    why = "cannot write " + temp + ": " + std::strerror(saved);
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    std::remove(temp.c_str());
    why = "cannot rename " + temp + " to " + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

std::vector<uint8_t> ResourceList() {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n") +
                    "  <item name=\"" + kMessageItem + "\"/>\n</resources>\n";
  return std::vector<uint8_t>(xml.begin(), xml.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_msgzip <messages.tsv> <out.zip>\n";
    return 2;
  }
  const std::string sourcePath = argv[1];
  const std::string outPath = argv[2];

  std::string source, why;
  if (!ReadWholeFile(sourcePath, source, why)) return Fail(why);

  MsgZip::MessageSource table;
  MsgZip::SourceError error;
  if (!MsgZip::ParseMessageSource(source, Common::kMessageCount, Common::kCodePageMessage, table,
                                  error)) {
    return Fail(sourcePath + ":" + std::to_string(error.line) + ": " + error.what);
  }

  std::vector<MsgZip::ZipItem> items(2);
  items[0].name = kMessageItem;
  if (!MsgZip::BuildMessageFile(table, items[0].data, why)) {
    return Fail(sourcePath + ": " + why);
  }
  items[1].name = kResourceListItem;
  items[1].data = ResourceList();

  std::vector<uint8_t> archive;
  if (!MsgZip::BuildZip(items, archive, why)) return Fail(why);
  if (!WriteWholeFile(outPath, archive, why)) return Fail(why);
  return 0;
}
