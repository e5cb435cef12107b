// The fan-out load's loop: one epoll thread, non-blocking sockets.
//
// relay: N peers connect; peers 0..P-1 also publish. Every peer gets every broadcast.
//   With --publish-port, the P publishers are P more peers of another relay (joined to the
//   first through a cluster): what crosses from one relay to the other is measured.
// redis: N connections SUBSCRIBE to one channel; P more connections PUBLISH to it.
// nats: N connections SUB to one subject; P more connections PUB to it.
// Whatever the server, a message is due N deliveries, each checked byte for byte against what was
// sent.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fanout_options.h"
#include "fanout_protocol.h"

namespace fanout {

// Set from a signal handler: the run stops and reports what it has.
extern volatile std::sig_atomic_t gStop;

class TLoad final : private TDeliveries {
 public:
  explicit TLoad(const Options& o);
  int Run();

 private:
  enum class Phase { Setup, Warmup, Measure, Drain, Done };

  struct TMessage {
    int64_t sentNs = 0;
    uint32_t remaining = 0;
    bool measured = false;
    bool inWindow = false;
  };

  struct TConn {
    int fd = -1;
    bool open = false;
    bool receiver = false;
    bool synced = false;
    std::vector<char> in;
    size_t inLen = 0;
    std::string out;
    size_t outOff = 0;
    bool wantOut = false;
    std::vector<uint64_t> nextSeq;  // per sender: a lower sequence number is a duplicate
  };

  struct TPublisher {
    size_t conn = 0;
    TPublishTemplate t;
    uint64_t sent = 0;
  };

  bool ConnectAll(std::string* error);
  void Watch(size_t i, bool out);
  void Close(size_t i, bool byServer);
  void Flush(size_t i);
  void Read(size_t i);
  void OnText(size_t i, const char* text, const char* name, const char* prefix,
              int64_t now) override;
  void OnMalformed() override { ++r_.malformed; }
  void Reply(size_t i, std::string_view bytes) override;
  void Send(size_t pub, bool sync);
  void Pump(int64_t now);
  void ExpireOld(int64_t now);
  void Loop();
  bool Step(int64_t now);
  void Dispatch(size_t i, uint32_t what);
  void OnTimer();
  void SetPhase(Phase p, int64_t now);
  void EndMeasure(int64_t now);
  void Report(const std::string& error);
  size_t Receivers() const { return static_cast<size_t>(o_.peers); }
  bool SeparatePublishers() const { return protocol_->PublishersApart() || o_.publishPort != 0; }

  Options o_;
  std::unique_ptr<TProtocol> protocol_;
  int ep_ = -1;
  int timer_ = -1;
  std::vector<TConn> conns_;
  std::vector<TPublisher> pubs_;
  std::vector<std::vector<TMessage>> msgs_;          // [publisher][sequence number]
  std::deque<std::pair<uint16_t, uint64_t>> order_;  // messages in the window, oldest first
  std::string text_;                                 // every message's text, its head zeroed

  Phase phase_ = Phase::Setup;
  int64_t phaseEnd_ = 0;
  int64_t nextSync_ = 0;
  uint64_t syncSeq_ = 0;
  size_t synced_ = 0;
  size_t nextPub_ = 0;
  int64_t gapUntil_ = 0;
  size_t inflight_ = 0;
  size_t measuredDue_ = 0;  // measured messages still short of deliveries
  int64_t lastProgress_ = 0;
  int64_t measureStart_ = 0, measureEnd_ = 0;
  int64_t serverCpu0_ = -1, serverCpu1_ = -1, selfCpu0_ = 0, selfCpu1_ = 0;
  std::string error_;
  TResults r_;
};

}  // namespace fanout
