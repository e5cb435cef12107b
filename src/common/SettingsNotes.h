// What reading the settings files found that the relay uses otherwise than as written, or not
// at all: lines for the operator, each to follow the file's name (GBK). Never a refusal: the
// files are loaded by their rules whatever is noted here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileEncoding.h"

class TStringList;

// Sections and keys that nothing reads: unknown ones, keys before any section, duplicate
// sections and keys (the first counts), lines of no kind.
void NoteIniLayout(std::string_view gbkText, std::vector<std::string>& notes);

// Whitelist entries that can never match, since a peer's address is compared as the relay
// writes it (dotted IPv4, no leading zeros, nothing around it): how many, and the first few.
void NoteWhitelistEntries(const TStringList& list, std::vector<std::string>& notes);

// Lines that are no text in the file's encoding, and a character that GBK cannot hold.
void NoteEncoding(const TEncodingNotes& found, TFileEncoding encoding,
                  std::vector<std::string>& notes);

// A value outside what it can mean: read as `read`, used as `used` (the low-bits rule may
// narrow it): "KEY=VALUE 超出范围 (LO..HI)，按规则取 N", or "... 按原值 N 使用" when kept.
std::string OutOfRangeNote(const std::string& key, const std::string& value, int64_t low,
                           int64_t high, int64_t read, int64_t used);

// True when text is an IPv4 address as the relay writes a peer's: four decimal numbers up
// to 255 without leading zeros, joined by dots, nothing else.
bool IsDottedIpv4(std::string_view text);
