// Stand-in for the host's event-trace library. Its sinks write one line per
// entry to the file named by CORVANE_TRACE_FILE (read when the sinks are
// attached), or to stderr: "level component sub-id text", and for an error
// the outer record's facility and code number, its text, then every inner
// record as " <- 0xCODE text".
#include "hostlibs/quibbet/quibbet.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/error.h"

#define QUIBBET_EXPORT __attribute__((visibility("default")))

namespace {

pthread_mutex_t gWriteLock = PTHREAD_MUTEX_INITIALIZER;
int gFd = -1;  // -1: not attached
bool gOwnFd = false;

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. Line breaks are escaped
// so that every entry stays on one line.
void AppendText(std::string& out, const char16_t* text) {
  if (text == nullptr) return;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t unit = *p;
    if (unit == '\n') {
      out += "\\n";
      continue;
    }
    if (unit == '\r') {
      out += "\\r";
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      uint32_t low = *++p;
      AppendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendCodePoint(out, 0xFFFD);
    } else {
      AppendCodePoint(out, unit);
    }
  }
}

void AppendNumber(std::string& out, const char* format, long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

void WriteLine(std::string& line) {
  line.push_back('\n');
  pthread_mutex_lock(&gWriteLock);
  const int fd = gFd >= 0 ? gFd : 2;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  pthread_mutex_unlock(&gWriteLock);
}

std::string Head(int32_t level, uint32_t component, uint32_t subId) {
  std::string line;
  AppendNumber(line, "%lld", level);
  AppendNumber(line, " %lld", component);
  AppendNumber(line, " %lld ", subId);
  return line;
}

void SinkTrace(int32_t level, uint32_t component, uint32_t subId, const char16_t* text) {
  std::string line = Head(level, component, subId);
  AppendText(line, text);
  WriteLine(line);
}

void SinkTraceEx(int32_t level, uint32_t component, uint32_t subId, const char16_t* text,
                 uint32_t extra1, uint32_t extra2) {
  std::string line = Head(level, component, subId);
  AppendText(line, text);
  if (extra1 != 0 || extra2 != 0) {
    AppendNumber(line, " [%lld", extra1);
    AppendNumber(line, " %lld]", extra2);
  }
  WriteLine(line);
}

// Reads the records through their kind tables only, so this library needs
// nothing of the module that traces.
void SinkTraceError(int32_t level, const Common::Error* error) {
  const Common::ErrorRecord* rec = error != nullptr ? error->Record() : nullptr;
  const uint32_t code = rec != nullptr ? rec->code : 0;
  std::string line = Head(level, code >> 16, code & 0xFFFF);
  if (rec == nullptr) line += "(no error)";
  std::u16string text;
  for (bool outer = true; rec != nullptr; rec = rec->reason, outer = false) {
    text.clear();
    if (rec->kind != nullptr && rec->kind->GetText != nullptr) rec->kind->GetText(text, rec);
    if (!outer) AppendNumber(line, " <- 0x%08llX ", rec->code);
    AppendText(line, text.c_str());
  }
  WriteLine(line);
}

}  // namespace

extern "C" QUIBBET_EXPORT void AttachTraceSinks(QuibbetAddSinkFunction add) {
  if (add == nullptr) return;
  pthread_mutex_lock(&gWriteLock);
  if (gFd < 0) {
    const char* path = std::getenv("CORVANE_TRACE_FILE");
    gFd = 2;
    gOwnFd = false;
    if (path != nullptr && *path != 0) {
      int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        gFd = fd;
        gOwnFd = true;
      }
    }
  }
  pthread_mutex_unlock(&gWriteLock);
  add(&SinkTrace, &SinkTraceEx, &SinkTraceError);
}

extern "C" QUIBBET_EXPORT void DetachTraceSinks(QuibbetRemoveSinkFunction remove) {
  if (remove != nullptr) remove(&SinkTrace);
  pthread_mutex_lock(&gWriteLock);
  if (gOwnFd) close(gFd);
  gFd = -1;
  gOwnFd = false;
  pthread_mutex_unlock(&gWriteLock);
}
