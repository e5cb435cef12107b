/*
 * Each thread keeps a pointer to its innermost scope's token; scopes nest, so they must end in
 * reverse order.
 */
#include "platform/StopScope.h"

namespace {

thread_local const std::stop_token* tToken = nullptr;

}  // namespace

TStopScope::TStopScope(std::stop_token token) : token_(std::move(token)), outer_(tToken) {
  tToken = &token_;
}

TStopScope::~TStopScope() {
  tToken = outer_;
}

void ThrowIfStopRequested() {
  if (tToken != nullptr && tToken->stop_requested()) throw TStopRequested{};
}
