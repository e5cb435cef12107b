/*
 * Holds log entries between the threads that add them and the one that takes them out in bounded
 * batches. pendingBytes_ is kept equal to the text held in entries_, so adding, taking and
 * clearing change both under the same lock. TakePending takes no lock itself: TakePendingEntries
 * does, and the mutex is not recursive.
 */
#include "common/LogQueue.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

#include "platform/CodePage.h"
#include "platform/Text.h"

void TLogQueue::AddLogMsg(std::string_view text, TLogLevel level) {
  std::lock_guard<std::mutex> guard(LogLock);
  if (pendingBytes_ + text.size() > kMaxPendingBytes) {
    ++dropped_;
    return;
  }
  pendingBytes_ += text.size();
  entries_.push_back({std::string(text), level});
  // A size of 1 means the queue was empty, so a burst posts one wake-up; entries left behind by a
  // bounded take cause no new one.
  if (entries_.size() == 1 && wakeup_) wakeup_();
}

std::vector<TLogEntry> TLogQueue::TakePendingEntries(size_t maxEntries, size_t maxBytes) {
  std::lock_guard<std::mutex> guard(LogLock);
  std::vector<TLogEntry> out;
  if (dropped_ > 0) {
    static const std::string kHead = Gbk("日志过多，丢失日志 ");
    static const std::string kTail = Gbk(" 行");
    // The notice uses up one of maxEntries but none of maxBytes.
    out.push_back(
        {kHead + std::to_string(std::exchange(dropped_, 0)) + kTail, TLogLevel::kWarning});
  }
  size_t bytes = 0;
  // The first entry is taken whatever its size, or one longer than maxBytes would block the queue
  // for good. With maxBytes 100, texts of 60 and 50 bytes go out in two batches.
  while (!entries_.empty() && out.size() < maxEntries &&
         (out.empty() || bytes + entries_.front().Text.size() <= maxBytes)) {
    bytes += entries_.front().Text.size();
    pendingBytes_ -= entries_.front().Text.size();
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return out;
}

std::vector<std::string> TLogQueue::TakePending(size_t maxEntries, size_t maxBytes) {
  std::vector<TLogEntry> entries = TakePendingEntries(maxEntries, maxBytes);
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (TLogEntry& e : entries) texts.push_back(std::move(e.Text));
  return texts;
}

void TLogQueue::Clear() {
  std::lock_guard<std::mutex> guard(LogLock);
  entries_.clear();
  pendingBytes_ = 0;
  dropped_ = 0;
}

bool TLogQueue::HasPending() const {
  std::lock_guard<std::mutex> guard(LogLock);
  return !entries_.empty();
}

void TLogQueue::SetWakeup(std::function<void()> wakeup) {
  std::lock_guard<std::mutex> guard(LogLock);
  wakeup_ = std::move(wakeup);
}
