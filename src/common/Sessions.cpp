#include "Sessions.h"

std::array<TUserSession, MAX_SESSIONS> UserSessions;
TWorkQueue RecvQueue;
TWorkQueue SendQueue;

void ResetSession(TUserSession& session) {
  session.Socket = nullptr;
  session.Used = false;
  session.SockHandle = -1;
  session.RemoteAddr.clear();
  session.RemoteAddr.shrink_to_fit();
  session.SendBacklog.Clear();
  session.RecvBuffer.Clear();
  session.Reserved = 0;
  session.ErrorCount = 0;
  session.RemotePort = 0;
  session.Gone = false;
}

void ResetSessions() {
  for (auto& session : UserSessions) ResetSession(session);
}

int CountUsedSessions() {
  int n = 0;
  for (const auto& session : UserSessions) n += session.Used ? 1 : 0;
  return n;
}
