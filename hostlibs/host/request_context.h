#pragma once
// The host's context object of one request, made the calling thread's
// operational context for as long as the request runs, so that the plug-in
// finds it through the operation-context library.
#include <cstdint>
#include <string>

#include "hostlibs/dravenel/operational_context.h"

namespace Host {

class RequestContext : public Core::OperationalContext {
 public:
  explicit RequestContext(std::string request, uint64_t version = 0)
      : request_(std::move(request)), version_(version) {}
  const std::string& Request() const { return request_; }

  // The host shows no progress yet; it counts what it is given.
  void PostProgress(Core::ProgressRecord&) override { ++posted_; }
  void SetHandler(Core::OperationalHandler* handler) override { handler_ = handler; }
  uint64_t GetVersion() const override { return version_; }

  uint32_t PostedCount() const { return posted_; }
  Core::OperationalHandler* Handler() const { return handler_; }

 private:
  std::string request_;
  uint64_t version_;
  uint32_t posted_ = 0;
  Core::OperationalHandler* handler_ = nullptr;
};

// Installs `context` on the calling thread; removes it again on scope exit.
class ScopedRequestContext {
 public:
  explicit ScopedRequestContext(RequestContext& context);
  ~ScopedRequestContext();
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;
};

}  // namespace Host
