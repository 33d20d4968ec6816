#pragma once
// Layouts the image tests lay out with sfdisk and sgdisk on 16 MiB images.
#include <string>
#include <vector>

namespace TestSupport {

// A primary partition, an extended one and three logical ones in it, with
// free space between them.
inline const char kLogicalsScript[] =
    "label: dos\nstart=2048, size=4096, type=83\nstart=8192, size=20480, type=5\n"
    "start=10240, size=2048, type=83\nstart=14336, size=2048, type=7\nstart=18432, size=4096, type=83\n";
// Partitions at 2048, 8192 and 16384, 2048 sectors each, with free space
// between them and at both ends.
inline const std::vector<std::string> kGptSpread = {"-n", "1:2048:4095",   "-t", "1:EF00", "-c", "1:EFI",
                                                    "-n", "2:8192:10239",  "-t", "2:8300", "-c", "2:root",
                                                    "-n", "3:16384:18431", "-t", "3:0700", "-c", "3:data"};

}  // namespace TestSupport
