#pragma once
// What the copy-out benchmarks share: a copy run as a whole process with
// its peak resident size, and a whole tree read through a mounted root.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file.h"

namespace BenchSupport {

// Runs one copy as a process; its peak resident size in KiB.
inline long Copy(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return usage.ru_maxrss;
}

// Every file read through the driver and the adaptor, in this process.
inline uint64_t ReadTree(rio_dir& dir, std::vector<char>& buffer) {
  uint64_t bytes = 0;
  std::unique_ptr<i_dir::iterator> it(dir.CreateIterator());
  std::vector<std::u16string> below;
  while (it && !it->HasError()) {
    if (it->GetKind() & 0x80) {
      below.push_back(it->GetName());
    } else {
      std::unique_ptr<ri_file> f(dir.OpenFileAt(it.get(), false));
      for (uint32_t got = 1; f && got > 0 && !f->HasError();) {
        f->Read(buffer.data(), static_cast<uint32_t>(buffer.size()), got);
        bytes += got;
      }
    }
    it->Next();
  }
  for (const std::u16string& n : below) {
    std::unique_ptr<rio_dir> child(dir.OpenDirectory(n.c_str()));
    if (child) bytes += ReadTree(*child, buffer);
  }
  return bytes;
}

}  // namespace BenchSupport
