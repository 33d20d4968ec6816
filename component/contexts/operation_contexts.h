#pragma once
// The operation contexts and analyses the host sends and receives, made by
// their operation code (MakeContext, MakeAnalysis) and carried in packets as
// "Context" or "Analysis" elements (Serialization::Save and Load of a shared
// pointer to the base). A user narrows one to the class it expects by its
// code.
#include <boost/shared_ptr.hpp>

#include "common/line_tag.h"
#include "component/packets/analyses.h"
#include "component/packets/contexts.h"
#include "component/packets/volume_contexts.h"

namespace DiskManagementEx {

// The context cast error when `actual` is not `expected`.
void RequireOperationCode(OperationCode actual, OperationCode expected, uint64_t lineTag);

// The code a class is made with, asked of one fresh object.
template <class T>
OperationCode OperationCodeOf() {
  static const OperationCode code = T().Opcode;
  return code;
}

namespace detail {

template <class T, class Base>
T& Narrow(Base& record, uint64_t lineTag) {
  RequireOperationCode(record.Opcode, OperationCodeOf<T>(), lineTag);
  // A code changed after the record was made must not reach the wrong class.
  T* typed = dynamic_cast<T*>(&record);
  if (typed == nullptr) ThrowContextCastError(lineTag);
  return *typed;
}

}  // namespace detail

// The record as class T; the context cast error (0x950033) when its code
// names another class.
template <class T>
T& ContextCast(Context& context, uint64_t lineTag = COMMON_LINE_TAG) {
  return detail::Narrow<T>(context, lineTag);
}
template <class T>
const T& ContextCast(const Context& context, uint64_t lineTag = COMMON_LINE_TAG) {
  return detail::Narrow<const T>(context, lineTag);
}
// A null pointer is refused the same way.
template <class T>
boost::shared_ptr<T> ContextCast(const boost::shared_ptr<Context>& context, uint64_t lineTag = COMMON_LINE_TAG) {
  if (!context) ThrowContextCastError(lineTag);
  return boost::shared_ptr<T>(context, &ContextCast<T>(*context, lineTag));
}

template <class T>
T& AnalysisCast(Analysis& analysis, uint64_t lineTag = COMMON_LINE_TAG) {
  return detail::Narrow<T>(analysis, lineTag);
}
template <class T>
const T& AnalysisCast(const Analysis& analysis, uint64_t lineTag = COMMON_LINE_TAG) {
  return detail::Narrow<const T>(analysis, lineTag);
}
template <class T>
boost::shared_ptr<T> AnalysisCast(const boost::shared_ptr<Analysis>& analysis, uint64_t lineTag = COMMON_LINE_TAG) {
  if (!analysis) ThrowContextCastError(lineTag);
  return boost::shared_ptr<T>(analysis, &AnalysisCast<T>(*analysis, lineTag));
}

}  // namespace DiskManagementEx
