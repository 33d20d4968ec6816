#pragma once
// The host's context object of one request, made the calling thread's
// operational context for as long as the request runs, so that the plug-in
// finds it through the operation-context library.
#include <string>

namespace Host {

class RequestContext {
 public:
  explicit RequestContext(std::string request) : request_(std::move(request)) {}
  const std::string& Request() const { return request_; }

 private:
  std::string request_;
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
