// The encoding of a settings file. Inside the server every text is GBK; a file an operator
// wrote with a Linux editor is UTF-8, so a file is taken as UTF-8 when it can only be that.
#pragma once

#include <string>
#include <string_view>

enum class TFileEncoding {
  kGbk,      // GBK, or ASCII alone (both read the same)
  kUtf8,     // valid UTF-8 holding non-ASCII text
  kUtf8Bom,  // valid UTF-8 after a byte-order mark
};

// UTF-8 when the bytes after an optional byte-order mark are valid UTF-8 and either the mark
// is there or some byte is non-ASCII; GBK otherwise. Real GBK text is almost never valid
// UTF-8: most of its lead bytes are UTF-8 continuation bytes.
TFileEncoding DetectFileEncoding(std::string_view bytes);

// A file's bytes as GBK text, without the byte-order mark.
std::string FileBytesToGbk(std::string_view bytes, TFileEncoding encoding);
// GBK text as the bytes of a file of that encoding.
std::string GbkToFileBytes(std::string_view gbk, TFileEncoding encoding);

// "GBK", "UTF-8" or "UTF-8 BOM", for the log.
const char* EncodingName(TFileEncoding encoding);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);
