// A run's phases: setup until every receiver has heard a message, warm-up, the measured
// phase, a drain for what is still due, and the report.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fanout_clock.h"
#include "fanout_load.h"
#include "fanout_text.h"

namespace fanout {

// Closes the measured phase once. The first call after Measure has begun fixes the end time and
// CPU readings, and later ones change nothing, so drain time stays out of the figures. Without a
// Measure phase it does nothing.
void TLoad::EndMeasure(int64_t now) {
  if (measureEnd_ != 0 || measureStart_ == 0) return;
  measureEnd_ = now;
  serverCpu1_ = CpuOfPidNs(o_.serverPid);
  selfCpu1_ = CpuSelfNs();
}

void TLoad::SetPhase(Phase p, int64_t now) {
  phase_ = p;
  // Restarts the stall clock, so that a quiet spell in the previous phase is not held against the
  // new one.
  lastProgress_ = now;
  switch (p) {
    case Phase::Warmup:
      phaseEnd_ = now + static_cast<int64_t>(o_.warmup * 1e9);
      break;
    case Phase::Measure:
      measureStart_ = now;
      serverCpu0_ = CpuOfPidNs(o_.serverPid);
      selfCpu0_ = CpuSelfNs();
      phaseEnd_ = now + static_cast<int64_t>((o_.idle > 0 ? o_.idle : o_.seconds) * 1e9);
      break;
    case Phase::Drain:
    case Phase::Done:
      EndMeasure(now);
      phaseEnd_ = now + static_cast<int64_t>(o_.drain * 1e9);
      break;
    case Phase::Setup:
      break;
  }
  if (o_.rate > 0 && o_.idle <= 0 && p == Phase::Warmup) {
    // Nanoseconds between ticks, at least 1000: a rate of 200000 gives 5000.
    const auto period = std::max<int64_t>(1000, static_cast<int64_t>(1e9 / o_.rate));
    itimerspec its{};
    // timerfd wants seconds and nanoseconds apart, the latter below one second: a rate of 1 gives
    // {1, 0}.
    its.it_interval = {static_cast<time_t>(period / kNsPerS), static_cast<long>(period % kNsPerS)};
    its.it_value = its.it_interval;
    timerfd_settime(timer_, 0, &its, nullptr);
  }
  if (p == Phase::Drain || p == Phase::Done) {
    // An all-zero it_value disarms the timer.
    const itimerspec off{};
    timerfd_settime(timer_, 0, &off, nullptr);
  }
}

// Moves the run on by the clock and keeps the window full; false once it is done.
bool TLoad::Step(int64_t now) {
  if (gStop) {
    if (error_.empty()) error_ = "interrupted";
    SetPhase(Phase::Done, now);
    return false;
  }
  switch (phase_) {
    case Phase::Setup:
      // An error recorded during setup ends the run at once, without waiting for the setup
      // deadline.
      if (!error_.empty() || now >= phaseEnd_) {
        if (error_.empty())
          error_ = std::to_string(Receivers() - synced_) + " of " + std::to_string(Receivers()) +
                   " receivers got nothing while setting up";
        SetPhase(Phase::Done, now);
        return false;
      }
      if (synced_ == Receivers()) {
        SetPhase(o_.warmup > 0 ? Phase::Warmup : Phase::Measure, now);
        break;
      }
      if (now >= nextSync_) {
        // Until every receiver has had one: a server admits a connection, or makes its
        // subscription good, some time after accepting it.
        if (conns_[pubs_[0].conn].out.empty()) Send(0, true);
        // Tries again in 20 ms. A turn is skipped while the first publisher still has bytes
        // queued, so sync messages do not pile up behind its greeting.
        nextSync_ = now + 20'000'000;
      }
      break;
    case Phase::Warmup:
      if (now >= phaseEnd_) SetPhase(Phase::Measure, now);
      break;
    case Phase::Measure:
      // An idle run has sent no measured messages, so it has nothing to drain.
      if (now >= phaseEnd_) SetPhase(o_.idle > 0 ? Phase::Done : Phase::Drain, now);
      break;
    case Phase::Drain:
      if (measuredDue_ == 0 || now >= phaseEnd_) SetPhase(Phase::Done, now);
      break;
    case Phase::Done:
      break;
  }
  if (phase_ == Phase::Done) return false;
  // Setup, drain and idle runs stop here: expiry, the stall check and Pump are for the phases
  // under load.
  if (o_.idle > 0 || (phase_ != Phase::Warmup && phase_ != Phase::Measure)) return true;
  ExpireOld(now);
  // Silence counts as a stall only while deliveries are owed.
  const bool due = inflight_ > 0 || measuredDue_ > 0;
  if (due && now - lastProgress_ > static_cast<int64_t>(o_.stall * 1e9)) {
    r_.stalled = true;
    SetPhase(Phase::Done, now);
    return false;
  }
  // Losing some publishers is tolerated; the run goes on while one is still connected.
  const bool anyPublisher = std::any_of(pubs_.begin(), pubs_.end(),
                                        [&](const TPublisher& p) { return conns_[p.conn].open; });
  if (!anyPublisher) {
    if (error_.empty()) error_ = "every publisher was disconnected";
    SetPhase(Phase::Done, now);
    return false;
  }
  Pump(now);
  return true;
}

void TLoad::Loop() {
  // The timer's epoll key is one past the last connection index, the same value Run registers, so
  // conns_ must keep its size while the loop runs.
  const size_t timerKey = conns_.size();
  std::array<epoll_event, 256> events;
  for (int64_t now = NowNs(); Step(now); now = NowNs()) {
    int64_t wake = phaseEnd_;
    if (phase_ == Phase::Setup) wake = std::min(wake, nextSync_);
    if (gapUntil_ > now) wake = std::min(wake, gapUntil_);
    // Rounds up to whole milliseconds: 2.3 ms left gives 3, where rounding down would spin with a
    // zero timeout at the end. The cap of 100 ms lets Step look at gStop, expiry and stalls
    // regularly.
    const int timeoutMs =
        static_cast<int>(std::clamp<int64_t>((wake - now + 999'999) / 1'000'000, 0, 100));
    // A signal makes this return -1; the event loop below is then skipped and Step sees gStop.
    const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[static_cast<size_t>(k)].data.u64;
      const uint32_t what = events[static_cast<size_t>(k)].events;
      if (i == timerKey) {
        OnTimer();
        continue;
      }
      // Drops an event left in this batch for a connection that was closed after epoll_wait
      // returned.
      if (i >= conns_.size() || !conns_[i].open) continue;
      if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(i);
      if (conns_[i].open && (what & EPOLLOUT)) Flush(i);
    }
  }
}

void TLoad::Report(const std::string& error) {
  // A measured message that reached 97 of 100 receivers has 3 remaining and adds 3.
  r_.lost = 0;
  for (const auto& list : msgs_)
    for (const TMessage& m : list)
      if (m.measured) r_.lost += m.remaining;
  r_.seconds =
      measureEnd_ > measureStart_ ? static_cast<double>(measureEnd_ - measureStart_) / 1e9 : 0;
  // CPU time as a share of one core: 2.5 s used in a 5 s phase is 50, and several busy threads can
  // pass 100. A negative first reading, a second one below it or an empty phase gives -1.
  auto cpu = [&](int64_t a, int64_t b) {
    return a >= 0 && b >= a && r_.seconds > 0
               ? 100.0 * static_cast<double>(b - a) / 1e9 / r_.seconds
               : -1.0;
  };
  r_.serverCpuPct = cpu(serverCpu0_, serverCpu1_);
  r_.loadCpuPct = cpu(selfCpu0_, selfCpu1_);
  PrintReport(o_, r_, error);
}

// Returns the exit status: 0 for a full run, 2 for a text the relay would filter, 1 for other
// failures, an interrupt included. Each path prints a report, so the caller gets a JSON line even
// when setup fails.
int TLoad::Run() {
  text_ = MakeText(static_cast<size_t>(o_.size), o_.text);
  // A filtered text would come back changed from the relay alone: every delivery malformed.
  if (const auto at = FindDefaultFilterWord(text_)) {
    Report("the text holds one of the relay's default filter words at byte " + std::to_string(*at));
    return 2;
  }
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (ep_ < 0 || timer_ < 0) {
    Report("epoll/timerfd: " + std::string(std::strerror(errno)));
    return 1;
  }
  std::string error;
  if (!ConnectAll(&error)) {
    Report(error);
    return 1;
  }
  epoll_event tev{};
  tev.events = EPOLLIN;
  // Registered after ConnectAll, because the key is the final number of connections.
  tev.data.u64 = conns_.size();
  epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &tev);

  pubs_.resize(static_cast<size_t>(o_.publishers));
  msgs_.resize(pubs_.size());
  for (size_t p = 0; p < pubs_.size(); ++p) {
    // Separate publishers follow the receivers: with 100 receivers, publisher 2 uses connection
    // 102; otherwise it shares connection 2.
    pubs_[p].conn = SeparatePublishers() ? Receivers() + p : p;
    pubs_[p].t = protocol_->Template(p, text_);
  }
  for (size_t i = 0; i < conns_.size(); ++i) {
    std::string greeting = protocol_->Greeting(conns_[i].receiver);
    if (greeting.empty()) continue;
    conns_[i].out = std::move(greeting);
    Flush(i);
  }

  const int64_t now = NowNs();
  // SetPhase sets no deadline for Setup, so it is set here. Making nextSync_ equal to now lets the
  // first sync message go out without a delay.
  phaseEnd_ = now + static_cast<int64_t>(o_.setupTimeout * 1e9);
  nextSync_ = now;
  Loop();
  // The run may end early (stall, interrupt, lost connection): report what it has.
  EndMeasure(NowNs());
  // A recorded error takes precedence over the stall text.
  std::string why = error_;
  if (why.empty() && r_.stalled) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "stalled: no delivery for %.1f s", o_.stall);
    why = buf;
  }
  Report(why);
  for (TConn& c : conns_)
    if (c.fd >= 0) close(c.fd);
  return why.empty() ? 0 : 1;
}

}  // namespace fanout
