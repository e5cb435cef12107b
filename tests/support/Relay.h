// The built relay as game servers and operators meet it: alone in a fresh folder with its
// settings files, headless, real TCP peers on loopback, its log read from standard output.
// Which executable runs: see RelayExecutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Peer.h"
#include "ServerProcess.h"
#include "TempDir.h"

// ---------------------------------------------------------------------------------------------
// Packets

extern const std::string kPrefix;
// The display block with no settings: middle of the screen, font 11, line spacing 10, at 0,0.
extern const std::string kDefaultShow;

// What the relay makes of an inbound broadcast: the same header with the new Length, the
// display block, the inbound prefix, the filtered text.
std::string Relayed(std::string_view inbound, std::string_view show, std::string_view text);
// A header alone, announcing a body that follows separately (or never).
std::string HeaderOnly(uint16_t length, uint8_t ident);

// ---------------------------------------------------------------------------------------------
// Peers

// A game server connected to the relay, reading what the relay sends packet by packet.
struct GameServer {
  explicit GameServer(Peer connected) : link(std::move(connected)) {}

  Peer link;
  std::string pending;

  // The next whole packet as it came, or "" when none has come in time or the relay closed.
  std::string NextPacket(Peer::Timeout timeout = Peer::kPatience);
  // Writes the stream in pieces of the sizes given (used in turn, round and round), each
  // pushed out on its own and given a moment to be read on its own.
  void SendInPieces(std::string_view stream, const std::vector<size_t>& sizes);
};

// A peer whose kernel holds little of what comes to it.
PeerOptions SmallWindow(int bytes);

// ---------------------------------------------------------------------------------------------
// The relay

// Settings as the operator writes them, in UTF-8; stored as the files are: GBK, CR LF.
struct Settings {
  std::vector<std::string> ini = {};  // "key=value" lines of the section, beside the port
  std::vector<std::string> whitelist = {};
  std::vector<std::string> filters = {};
  std::vector<std::string> args = {};  // the relay's command line
};

std::string GbkLines(const std::vector<std::string>& lines);
// A list file of count made-up words, 10 bytes a line ("w0000000" on), then the lines after.
std::string ManyWords(size_t count, const std::vector<std::string>& after = {});

// The log lines of a peer from 127.0.0.1 coming and going.
extern const std::string kJoined;
std::string LeftLine(uint16_t port);

class Relay {
 public:
  explicit Relay(const Settings& settings = {});
  // Every test ends with the relay stopped as a service manager stops it, and a clean exit.
  ~Relay();

  uint16_t Port() const { return port_; }
  ServerProcess& Server() { return server_; }
  const TempDir& Folder() const { return dir_; }

  // SIGTERM; the exit status.
  std::optional<int> Stop();
  // SIGKILL, as a crash or a lost machine ends it: nothing of a clean stop happens.
  void Kill();

  // Connects without waiting to be admitted.
  GameServer Connect(const std::string& from = "");
  // Connects n peers and waits until the relay has admitted them all.
  std::vector<GameServer> Admit(size_t n);
  // The next n log entries, fewer if they do not come in time.
  std::vector<std::string> NextEntries(size_t n,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads log entries until one starts with head, and gives it; nullopt when none does in time.
  std::optional<std::string> WaitForEntryStarting(
      const std::string& head, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  TempDir dir_;
  uint16_t port_;
  ServerProcess server_;
  bool stopped_ = false;
};

// Broadcasts a marker from one peer and reads each reader up to it; gives what each got before
// it. The relay reads every ready connection in one turn and writes in the order it handled
// them, so after two of these, whatever it had been sent before has been handled.
std::vector<std::vector<std::string>> Sync(GameServer& from,
                                           const std::vector<GameServer*>& readers);
