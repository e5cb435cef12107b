// The text of a fan-out message, the same for every server measured.
//
// Its head is lowercase hex, so that it passes any word filter and survives every server:
//   [0,16) sequence number of its sender   [16,20) sender   [20,36) send time, CLOCK_MONOTONIC ns
// The rest is filler, the same for every message: hex digits, or Chinese notice text in GBK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fanout {

constexpr size_t kSeqOff = 0, kSenderOff = 16, kTimeOff = 20, kTextHead = 36;
// Messages that only tell that a receiver is ready, sent before anything is measured.
constexpr uint16_t kSyncSender = 0xFFFF;

enum class TextKind { Hex, Gbk };

void PutHex(char* p, uint64_t v, int digits);
std::optional<uint64_t> ParseHex(const char* p, int digits);

// A message text of size bytes, its head zeroed.
std::string MakeText(size_t size, TextKind kind);

// Where one of the relay's default filter words starts in text, at any byte and letter case
// ignored; nullopt when none does. Stricter than the relay, which looks only at character
// starts: a text that passes here comes back from the relay as it was sent.
std::optional<size_t> FindDefaultFilterWord(std::string_view text);

}  // namespace fanout
