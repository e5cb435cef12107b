// The status page's HTTP side, on threads of its own so that nothing a client does reaches the
// event loop: a reader that never reads, a request without end, a crowd of idle connections,
// a process out of descriptors. It serves the snapshots the loop hands it, and asks the loop
// for one only when a client wants a page and the last snapshot has grown old.
//
// One thread accepts (and closes what outstays its time); the HTTP library serves on another.
// Every bound is here: connections in all and per address, the size of a request's head, the
// time its head may take, idle time, and no request body at all. So is who is served: a client
// from an address not allowed is hung up on before a byte of it is read, and a request whose
// Host is not one of the page's names is refused (StatusAccess.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ServerSocketOps.h"
#include "common/StatusAccess.h"
#include "status/StatusSnapshot.h"
#include "platform/UniqueFd.h"

class TLogQueue;
struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

class TStatusHttp {
 public:
  using Clock = std::chrono::steady_clock;

  // Connections held at once, and from one address; those past either are closed at once.
  static constexpr unsigned kMaxConnections = 32;
  static constexpr unsigned kMaxPerAddress = 8;
  // The last descriptors the process may open are never a status client's (at most a quarter
  // of them).
  static constexpr unsigned kDescriptorReserve = 128;
  // A connection with nothing moving for this long is closed.
  static constexpr unsigned kIdleSeconds = 5;
  // A request's head must have come whole within this time of the connection or of the
  // previous answer, however slowly its bytes trickle in.
  static constexpr std::chrono::seconds kHeadTime{10};
  // An answer must have gone out within this time of its request.
  static constexpr std::chrono::seconds kAnswerTime{60};
  // Memory for one connection's request head and its reading; a longer head is refused.
  static constexpr size_t kRequestMemory = 16 * 1024;
  // A snapshot is taken at most this often, however many clients ask; the page refreshes at it.
  static constexpr std::chrono::seconds kRefresh{2};
  // How long a request waits for the loop's snapshot before the last one is served instead.
  static constexpr std::chrono::milliseconds kPatience{1000};

  // ask posts a request for a snapshot to the loop, from the HTTP thread; the loop answers
  // with Put. What it has to say goes to log, from its own thread.
  TStatusHttp(TLogQueue& log, std::function<void()> ask, size_t recentLines);
  ~TStatusHttp();
  TStatusHttp(const TStatusHttp&) = delete;
  TStatusHttp& operator=(const TStatusHttp&) = delete;

  // Listens on access.Address at port (0: any free one) and starts serving whom access allows;
  // false with the reason in why.
  bool Listen(const TStatusAccess& access, uint16_t port, std::string& why);
  uint16_t Port() const { return port_; }
  // Thread safe: who is served from the next connection and request on; the address it
  // listens on stays.
  void SetAccess(const TStatusAccess& access);

  // Thread safe: the snapshot asked for.
  void Put(std::shared_ptr<const TStatusSnapshot> snapshot);

 private:
  struct TConnection;
  struct TRendered;
  // An answer, and whether it was made for this request alone (freed once queued).
  struct TAnswer {
    MHD_Response* response = nullptr;
    bool own = false;
  };

  void Accepting();
  // Takes what is pending; whether any connection was handed on.
  bool AcceptSome(Clock::time_point& pauseUntil);
  // Hands a client to the library within the bounds, or hangs up on it; whether handed.
  bool HandOn(int fd, const sockops::Endpoint& peer);
  // Out of descriptors: takes one pending client with the spare and hangs up on it.
  bool TurnAwayOne();
  // Whether a client given this descriptor would take one that game servers may need.
  static bool InReserve(int fd);
  // One log line for each run of clients turned away for want of descriptors.
  void SayTurnedAway();
  // Cuts every connection past its deadline; whether any connection is open.
  bool CutOverdue(Clock::time_point now);
  void SetDeadline(MHD_Connection* connection, Clock::duration within);
  void HeadCame(MHD_Connection* connection);

  std::shared_ptr<const TStatusSnapshot> Current();
  std::shared_ptr<const TStatusAccess> Access();
  TAnswer Answer(MHD_Connection* connection, std::string_view path);
  // Whether the client may still be served (the access may have narrowed since it came) and
  // its Host names the page.
  bool Admitted(MHD_Connection* connection);
  TAnswer Handle(MHD_Connection* connection, const char* url, const char* method, unsigned& status);

  // The HTTP library's callbacks.
  struct TCallbacks;

  TLogQueue& log_;
  const std::function<void()> ask_;
  const size_t recentLines_;
  uint16_t port_ = 0;
  TUniqueFd listen_;
  TUniqueFd wake_;
  int spare_ = -1;
  bool turnedAway_ = false;  // since the last connection handed on
  MHD_Daemon* daemon_ = nullptr;
  std::thread acceptor_;
  std::atomic<bool> stopping_ = false;

  std::mutex accessMutex_;
  std::shared_ptr<const TStatusAccess> access_;

  std::mutex connectionsMutex_;
  std::vector<std::unique_ptr<TConnection>> connections_;

  std::mutex snapshotMutex_;
  std::condition_variable snapshotCame_;
  std::shared_ptr<const TStatusSnapshot> snapshot_;
  bool asked_ = false;
  Clock::time_point askedAt_;

  // Only the HTTP thread touches these.
  std::unique_ptr<TRendered> rendered_;
  MHD_Response* forbidden_ = nullptr;
  MHD_Response* notFound_ = nullptr;
  MHD_Response* notAllowed_ = nullptr;
  MHD_Response* tooLarge_ = nullptr;
  MHD_Response* unavailable_ = nullptr;
};
