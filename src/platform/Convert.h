// Integer text conversions shared by the settings store and the settings dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Parses the whole text as a signed 32-bit integer: optional leading blanks, an optional
// "+" or "-", then decimal digits, or at most eight hexadecimal digits after "$", "x", "X",
// "0x" or "0X" taken as a 32-bit pattern. Anything else, an empty text or a decimal value
// outside the 32-bit range fails.
bool TryStrToInt(std::string_view text, int32_t& value);
int32_t StrToIntDef(std::string_view text, int32_t fallback);

std::string IntToStr(int64_t value);
