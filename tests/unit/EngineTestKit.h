// What the engine's tests share: the state an engine works on, owned by the test; a connection
// whose writes are scripted; slots taken the way the service takes them; and packets spelled out
// byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/LogQueue.h"
#include "common/ServerConfig.h"
#include "common/Sessions.h"
#include "engine/RelayEngine.h"
#include "engine/WordFilter.h"
#include "platform/ServerSocket.h"

class TScriptedConn : public TPeerConnection {
 public:
  static constexpr int Block = -1;

  explicit TScriptedConn(int handle) : handle_(handle) {}

  // What each write takes, in order: at most that many bytes, or Block to refuse. Once the
  // script is used up every write takes everything, or nothing while Blocked.
  std::deque<int> Script;
  bool Blocked = false;
  bool Open = true;
  // Runs inside a send, after the bytes are taken: the place for a nested disconnect.
  std::function<void()> OnWrite;
  // The host's disconnect handler, raised inside CloseConn.
  std::function<void()> OnDisconnect;

  std::vector<std::string> Offered;   // what each send was offered, pieces joined
  std::vector<size_t> PiecesPerSend;  // how many pieces each send was given
  std::string Taken;                  // the bytes accepted, in order
  bool WantsWritable = false;         // the last NotifyWhenWritable request
  int Closes = 0;

  std::vector<size_t> OfferedSizes() const {
    std::vector<size_t> sizes;
    for (const auto& piece : Offered) sizes.push_back(piece.size());
    return sizes;
  }

  int SockHandle() const override { return Open ? handle_ : -1; }
  bool IsOpen() const override { return Open; }
  std::string PeerAddress() const override { return Open ? "127.0.0.1" : ""; }
  int PeerPort() const override { return Open ? 40000 : 0; }
  std::string_view ReadPending() override { return {}; }
  std::string ReadRemaining() override { return {}; }

  int WriteGather(const std::string_view* pieces, size_t count) override {
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined.append(pieces[i]);
    PiecesPerSend.push_back(count);
    return Send(joined);
  }

  int WriteBytes(std::string_view bytes) override {
    PiecesPerSend.push_back(1);
    return Send(bytes);
  }

  int Send(std::string_view bytes) {
    Offered.emplace_back(bytes);
    int result = Blocked ? Block : static_cast<int>(bytes.size());
    if (!Script.empty()) {
      result =
          Script.front() < 0 ? Block : std::min(Script.front(), static_cast<int>(bytes.size()));
      Script.pop_front();
    }
    if (result > 0) Taken.append(bytes.substr(0, static_cast<size_t>(result)));
    if (OnWrite) OnWrite();
    return result;
  }

  void CloseConn() override {
    if (!Open) return;
    ++Closes;
    if (OnDisconnect) OnDisconnect();
    Open = false;
  }

  void NotifyWhenWritable(bool on) override { WantsWritable = on; }

 private:
  int handle_;
};

// Filter words prepared for an engine, as the service hands them over.
inline std::shared_ptr<const TWordFilter> PreparedWords(std::initializer_list<std::string> words) {
  TStringList list;
  for (const std::string& w : words) list.Add(w);
  return std::make_shared<const TWordFilter>(list);
}

// What the service owns and hands an engine, owned by a test instead: fresh for every test, under
// the names the service gives them. Settings start neutral: all zero, the log switch off.
class TEngineRig {
 protected:
  TUserSessions UserSessions;
  TWorkQueue SendQueue;
  TServerConfig ServerConfig;
  TRelayStats RelayStats;
  TLogQueue Log;

  std::vector<std::string> TakePendingLog() { return Log.TakePending(); }

  // Binds conn to the slot as the service does for an admitted peer; its disconnect empties it.
  TUserSession& TakeSlot(int index, TScriptedConn& conn) {
    TUserSession& session = UserSessions[static_cast<size_t>(index)];
    ResetSession(session);
    session.Used = true;
    session.Socket = &conn;
    session.SockHandle = conn.SockHandle();
    session.RemoteAddr = "127.0.0.1";
    session.RemotePort = conn.PeerPort();
    conn.UserValue = index;
    conn.OnDisconnect = [this, index] { ResetSession(UserSessions[static_cast<size_t>(index)]); };
    return session;
  }
};

// 24 header bytes: Length (little-endian), name length byte, 20 name bytes (the given ones,
// then filler), Ident.
inline std::string HeaderBytes(size_t length, uint8_t nameLength, std::string_view name,
                               uint8_t ident, char filler = '\0') {
  std::string h;
  h += static_cast<char>(length & 0xFF);
  h += static_cast<char>((length >> 8) & 0xFF);
  h += static_cast<char>(nameLength);
  std::string field(name.substr(0, 20));
  field.resize(20, filler);
  h += field;
  h += static_cast<char>(ident);
  return h;
}

inline std::string PacketBytes(uint8_t ident, std::string_view body, std::string_view name = "S1") {
  return HeaderBytes(body.size(), static_cast<uint8_t>(name.size()), name, ident) +
         std::string(body);
}

// n bytes that differ from their neighbours, so that a lost or moved byte shows.
inline std::string PatternBytes(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

inline TSendUserData Item(int index, int handle, std::string bytes) {
  return TSendUserData{index, handle, MakeSharedBytes(std::move(bytes))};
}
