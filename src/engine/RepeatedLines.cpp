/*
 * Builds the log lines that peers can cause in bulk, and the summaries that stand for many of
 * them. Summaries reuse the single-line builders, so both open with the same text. Fixed Chinese
 * text goes through Gbk, while addresses are appended byte for byte.
 */
#include "engine/RepeatedLines.h"

#include "platform/CodePage.h"

std::string RefusedLine(std::string_view address) {
  // Converted once, on the first call, then reused.
  static const std::string head = Gbk("非法服务器连接: ");
  return head + std::string(address);
}

std::string NotReadyLine(std::string_view address) {
  static const std::string head = Gbk("服务器未就绪: ");
  return head + std::string(address);
}

std::string KickedLine(std::string_view address) {
  std::string line = "Kick: ";
  return line.append(address);
}

std::string TurnedAwayLine(std::string_view address) {
  static const std::string head = Gbk("文件描述符不足，拒绝连接: ");
  return head + std::string(address);
}

namespace {

std::string MutedHead(std::string_view who) {
  std::string line = "(";
  return line.append(who);
}

// Kept apart from the head so that MutedLine can put the port between them.
const std::string& MutedTail() {
  static const std::string tail = Gbk(")接收数据超出上限，此后的数据不再处理...");
  return tail;
}

}  // namespace

std::string MutedLine(std::string_view address, int port) {
  return MutedHead(address).append(":").append(std::to_string(port)).append(MutedTail());
}

// Kind 2 (Kicked), address ADDR and count 5 give "Kick: ADDR (另有 5 次)". A kind outside the enum
// matches no case and yields the count part alone.
std::string RepeatedLineSummary(int kind, std::string_view address, uint64_t count) {
  static const std::string others = Gbk("其他地址");
  static const std::string countHead = Gbk(" (另有 ");
  static const std::string countTail = Gbk(" 次)");
  const std::string_view who = address.empty() ? std::string_view(others) : address;
  std::string line;
  switch (static_cast<TRepeatedLine>(kind)) {
    case TRepeatedLine::Refused:
      line = RefusedLine(who);
      break;
    case TRepeatedLine::NotReady:
      line = NotReadyLine(who);
      break;
    case TRepeatedLine::Kicked:
      line = KickedLine(who);
      break;
    case TRepeatedLine::TurnedAway:
      line = TurnedAwayLine(who);
      break;
    case TRepeatedLine::Muted:
      // No port here: the summary is told only the address.
      line = MutedHead(who).append(MutedTail());
      break;
  }
  return line.append(countHead).append(std::to_string(count)).append(countTail);
}

void LogRepeated(TLogSummary& summary, TRepeatedLine kind, std::string_view address,
                 std::string_view line) {
  summary.Log(static_cast<int>(kind), address, line);
}
