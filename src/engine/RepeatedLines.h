// The log lines that a misbehaving peer can make come in storms: a refused peer that connects
// again and again, a peer that overflows on every connection. Each is written through the
// service's TLogSummary, a few at a time, and summed up per address once a second.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/LogSummary.h"

enum class TRepeatedLine : int { Refused, NotReady, Kicked, Muted, TurnedAway };

// Their texts: the first lines are written exactly so, whatever else changes.
std::string RefusedLine(std::string_view address);   // 非法服务器连接: ADDR
std::string NotReadyLine(std::string_view address);  // 服务器未就绪: ADDR
std::string KickedLine(std::string_view address);    // Kick: ADDR
// 文件描述符不足，拒绝连接: ADDR
std::string TurnedAwayLine(std::string_view address);
std::string MutedLine(std::string_view address, int port);

// The summary of `count` lines of the kind about the address (empty: about other addresses),
// for TLogSummary: the first line's text for that address, then " (另有 N 次)".
std::string RepeatedLineSummary(int kind, std::string_view address, uint64_t count);

// Through the summary, which writes the first lines and sums up the rest.
void LogRepeated(TLogSummary& summary, TRepeatedLine kind, std::string_view address,
                 std::string_view line);
