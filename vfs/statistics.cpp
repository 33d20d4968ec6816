/*
 * Walks a directory tree with an explicit stack and totals its files, folders and bytes on the
 * way. The walk shows an entry to the visitor before opening it; the collector adds the entry to
 * its counts and passes them to FileInfoProgress, which drops posts that come too soon. The
 * collector's destructor sends the final figures.
 */
#include "vfs/statistics.h"

#include <boost/shared_ptr.hpp>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
#include "hostlibs/dravenel/operational_context.h"

namespace FileManagement {

namespace {

constexpr uint32_t kReparseSurrogate = 150;
constexpr uint32_t kReparseDirLink = 151;
constexpr std::clock_t kTicksBetweenPosts = 1000000;

bool Failed(file_object* object) { return !object || object->LastError().Code() != 0; }

}  // namespace

void WalkDirectoryTree(i_dir* start, DirectoryVisitor& visitor) {
  struct Level {
    boost::shared_ptr<i_dir> dir;
    boost::shared_ptr<i_dir::iterator> entry;
  };
  std::vector<Level> stack;
  std::set<std::u16string> entered;
  // Opening "." gives the stack a directory of its own to delete, so `start` stays with the
  // caller. A null start becomes a null level, popped in the first round.
  stack.push_back(Level{boost::shared_ptr<i_dir>(start ? start->OpenDirectory(u".") : nullptr), {}});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (Failed(top.dir.get())) {
      stack.pop_back();
      continue;
    }
    if (!top.entry) {
      top.entry.reset(top.dir->CreateIterator());
      if (!top.entry) stack.pop_back();
      continue;
    }
    // An error on the iterator is also how the end of a listing shows: no other test ends a level
    // that has begun.
    if (Failed(top.entry.get())) {
      stack.pop_back();
      continue;
    }
    if (!visitor.Visit(*top.dir, *top.entry)) return;
    const uint32_t kind = top.entry->GetFileType();
    bool descend = EntryKinds::IsDirectory(kind);
    if (kind == kReparseSurrogate || kind == kReparseDirLink) {
      // Links can form a cycle, so a target seen before is visited but not entered. A null target
      // isn't recorded.
      const char16_t* target = top.entry->GetLinkTarget();
      if (target && !entered.insert(target).second) descend = false;
    }
    if (!descend) {
      top.entry->Next();
      continue;
    }
    // The child is opened before Next, while the iterator still stands on its entry; the parent is
    // advanced now so that it resumes on the following one.
    boost::shared_ptr<i_dir> child(top.dir->OpenDirectoryAt(top.entry.get()));
    top.entry->Next();
    // `top` may move with the push.
    stack.push_back(Level{child, {}});
  }
}

FileInfoProgress::FileInfoProgress()
    : context_(Core::OperationalContextAccessor::Instance().GetOperationalContext()), last_(std::clock()) {
  record_.SetState(0);
}

void FileInfoProgress::Post(uint64_t totalSize, uint64_t folders, uint64_t files, bool forced) {
  if (!context_) return;
  const std::clock_t now = std::clock();
  if (!forced && static_cast<int32_t>(now - last_) < static_cast<int32_t>(kTicksBetweenPosts)) return;
  last_ = now;
  std::unique_ptr<Serialization::Serializer> writer;
  Serialization::CreateXMLPacketSerializer(writer, 2);
  const Serialization::ElementInfo packet("FileInfoProgressData");
  writer->BeginElement(packet);
  writer->Write(Serialization::ElementInfo("FoldersNumber"), folders);
  writer->Write(Serialization::ElementInfo("FilesNumber"), files);
  writer->Write(Serialization::ElementInfo("TotalSize"), totalSize);
  writer->EndElement(packet);
  const std::vector<uint8_t> bytes = writer->TakeDocument();
  record_.SetData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  context_->PostProgress(record_);
}

DirectoryStatisticCollector::~DirectoryStatisticCollector() {
  try {
    progress_.Post(totalSize_, folders_, files_, true);
  } catch (...) {
    // A destructor reports nothing; the counts were read already.
  }
}

// A tree with a 10-byte file and a folder holding a 5-byte file gives 2 files, 1 folder and 15
// bytes.
bool DirectoryStatisticCollector::Visit(i_dir&, i_dir::iterator& entry) {
  const uint32_t kind = entry.GetFileType();
  if (kind == EntryKinds::kRegular || kind == EntryKinds::kSymlink) {
    ++files_;
    totalSize_ += entry.GetSize();
  } else if (kind == EntryKinds::kDirectory) {
    ++folders_;
  }
  progress_.Post(totalSize_, folders_, files_, false);
  return true;
}

}  // namespace FileManagement
