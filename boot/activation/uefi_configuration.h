#pragma once
// The configuration beside the maker's boot file: a kernel with its ramdisk
// (each by the GUID of its partition and its path there) and kernel
// arguments, inside the menu a template gives when there is one, and the
// job that undoes the emulated next boot.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/uefi/loader_menu.h"
#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_file;

namespace LoaderActivator {

constexpr uint32_t kNoPartitionGuid = 0x5F0028;
constexpr uint32_t kConfigurationNotBuilt = 0x5F0029;

// A file at `path` ('/' or '\' between components, from the partition's
// root) on `partition`: its GPT partition GUID; 0x5F0028 for a partition
// neither on a GPT disk nor of type 0x42.
Common::Error LocationOf(const boost::shared_ptr<qir::partition_info>& partition, const std::u16string& path,
                         Builder::FileLocation& out);

// `menuTemplate` null: the kernel action is the main one.
Common::Error BuildConfiguration(i_file* menuTemplate, const Builder::FileLocation& kernel,
                                 const Builder::FileLocation& ramdisk, const std::string& arguments,
                                 boost::shared_ptr<Builder::UefiConfigurationFile>& out);

}  // namespace LoaderActivator
