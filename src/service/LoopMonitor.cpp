/*
 * Replaces the poll function of the loop's GLib context and times the gap from one poll's return
 * to the next poll's start. Each gap goes into a histogram, a running total and a ring of time
 * slots, which Stats reads back. The destructor restores the former poll function.
 */
#include "service/LoopMonitor.h"

#include <glib.h>

#include <QAbstractEventDispatcher>
#include <algorithm>

namespace {

using Clock = TLoopMonitor::Clock;

// GLib hands its poll function no pointer of ours, so the one hooked loop is found here.
struct THook {
  TLoopMonitor* monitor = nullptr;
  GMainContext* context = nullptr;
  GPollFunc poll = nullptr;
  bool returned = false;
  Clock::time_point lastReturn;
};
THook hook;

gint PollAndMeasure(GPollFD* fds, guint count, gint timeout) {
  const Clock::time_point before = Clock::now();
  // The first call has no earlier return to measure from, so it records nothing.
  if (hook.returned) hook.monitor->Record(before - hook.lastReturn, before);
  const gint ready = hook.poll(fds, count, timeout);
  hook.lastReturn = Clock::now();
  hook.returned = true;
  return ready;
}

}  // namespace

TLoopMonitor::~TLoopMonitor() {
  if (!installed_) return;
  g_main_context_set_poll_func(hook.context, hook.poll);
  g_main_context_unref(hook.context);
  hook = THook{};
}

bool TLoopMonitor::Install() {
  if (installed_ || hook.monitor) return false;
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) return false;
  hook.monitor = this;
  hook.context = g_main_context_ref_thread_default();
  hook.poll = g_main_context_get_poll_func(hook.context);
  g_main_context_set_poll_func(hook.context, PollAndMeasure);
  installed_ = true;
  return true;
}

int64_t TLoopMonitor::SlotIndex(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() /
         kSlotSeconds;
}

void TLoopMonitor::Record(Clock::duration busy, Clock::time_point now) {
  const int64_t index = SlotIndex(now);
  TSlot& slot = slots_[static_cast<size_t>(index % kSlots)];
  // The ring reuses its places: 125 s is slot 12 at place 0, where slot 6 is wiped so that its old
  // maximum does not linger.
  if (slot.index != index) slot = TSlot{index, {}};
  slot.longest = std::max(slot.longest, busy);
  const double seconds = std::chrono::duration<double>(busy).count();
  // A turn of 0.003 s passes five bounds and lands in bucket 5 (up to 0.005); one above 2.5 lands
  // in the last, 12.
  size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  ++buckets_[bucket];
  sum_ += busy;
  ++count_;
}

TLoopMonitor::TStats TLoopMonitor::Stats(Clock::time_point now) const {
  TStats stats;
  stats.measured = installed_;
  const int64_t current = SlotIndex(now);
  Clock::duration longest{};
  for (const TSlot& slot : slots_) {
    // After an idle spell the ring still holds old slots: at slot 20 only 15 to 20 count.
    if (slot.index >= 0 && current - slot.index < kSlots) longest = std::max(longest, slot.longest);
  }
  stats.longestLastMinute = std::chrono::duration<double>(longest).count();
  stats.buckets = buckets_;
  stats.sumSeconds = std::chrono::duration<double>(sum_).count();
  stats.count = count_;
  return stats;
}
