#include "common/Sessions.h"

void ResetSession(TUserSession& session) {
  // Assigned whole, so that a field added later cannot be forgotten here; the buffers give
  // their storage back with it.
  session = TUserSession();
}

void ResetSessions(TUserSessions& sessions) {
  for (auto& session : sessions) ResetSession(session);
}

int CountUsedSessions(const TUserSessions& sessions) {
  int n = 0;
  for (const auto& session : sessions) n += session.Used ? 1 : 0;
  return n;
}
