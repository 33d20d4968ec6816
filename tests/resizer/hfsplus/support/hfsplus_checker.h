#pragma once
// A reader of HFS Plus volume headers and Apple partition maps for the
// tests, written from the public format description and sharing nothing
// with the processors, plus the few edits the tests make on a copy of an
// image (HFSX signature, catalog key order).
#include <cstdint>
#include <string>
#include <vector>

namespace HfsChecker {

struct Extent {
  uint32_t start = 0;
  uint32_t count = 0;
};

struct Fork {
  uint64_t logicalSize = 0;
  uint32_t clumpSize = 0;
  uint32_t totalBlocks = 0;
  Extent extents[8];
};

struct Header {
  std::string signature;  // "H+" or "HX"
  uint16_t version = 0;
  uint32_t attributes = 0, lastMountedVersion = 0, journalInfoBlock = 0;
  uint32_t createDate = 0, modifyDate = 0, backupDate = 0, checkedDate = 0;
  uint32_t fileCount = 0, folderCount = 0, blockSize = 0, totalBlocks = 0, freeBlocks = 0;
  uint32_t nextAllocation = 0, rsrcClumpSize = 0, dataClumpSize = 0, nextCatalogID = 0, writeCount = 0;
  uint64_t encodingsBitmap = 0;
  uint8_t finderInfo[32] = {};
  // allocation, extents, catalog, attributes, startup
  Fork forks[5];
};

// The 512 bytes of a header.
Header ParseHeader(const uint8_t* bytes);

uint32_t Be32(const uint8_t* p);
void PutBe16(uint8_t* p, uint16_t v);
void PutBe32(uint8_t* p, uint32_t v);

// Where an Apple partition map puts its first partition of `type`, in
// bytes; false when the image has no such map or entry.
bool FindApmPartition(const std::vector<uint8_t>& image, const std::string& type, uint64_t& offset,
                      uint64_t& length);

// The whole file, and writing one back.
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Turns an HFS Plus volume image (bytes of the volume alone) into HFSX:
// signature "HX", version 5, and binary key order in the catalog's header
// node.
void MakeHfsx(std::vector<uint8_t>& volume);

}  // namespace HfsChecker
