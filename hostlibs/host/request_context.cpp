#include "hostlibs/host/request_context.h"

#include "hostlibs/dravenel/dravenel.h"

namespace Host {

ScopedRequestContext::ScopedRequestContext(RequestContext& context) {
  DravenelSetCurrentContext(&context);
}

ScopedRequestContext::~ScopedRequestContext() { DravenelSetCurrentContext(nullptr); }

}  // namespace Host
