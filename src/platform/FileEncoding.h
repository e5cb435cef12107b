// The encoding of a settings file. Inside the server every text is GBK; a file an operator
// wrote with a Linux editor is UTF-8, so a file is taken as UTF-8 when it can only be that; one
// saved as "Unicode" by a Windows editor is UTF-16 with its byte-order mark.
#pragma once

#include <string>
#include <string_view>

enum class TFileEncoding {
  kGbk,      // GBK, or ASCII alone (both read the same)
  kUtf8,     // valid UTF-8 holding non-ASCII text
  kUtf8Bom,  // valid UTF-8 after a byte-order mark
  kUtf16Le,  // UTF-16 after the mark FF FE
  kUtf16Be,  // UTF-16 after the mark FE FF
};

// UTF-16 when the bytes begin with its byte-order mark, whatever follows. UTF-8 when the bytes
// after an optional byte-order mark are valid UTF-8 and either the mark is there or some byte
// is non-ASCII; GBK otherwise. Real GBK text is almost never valid UTF-8: most of its lead
// bytes are UTF-8 continuation bytes.
TFileEncoding DetectFileEncoding(std::string_view bytes);

// What reading a file's bytes as text found that the operator should hear of, by line (counted
// from 1 as the lists count them; 0: none).
struct TEncodingNotes {
  // The first line with bytes that are no text in the file's encoding: in GBK, a byte that
  // starts no character or a lead byte without its second byte; in UTF-16, half a surrogate
  // pair or an odd byte at the end (read as '?').
  size_t BadLine = 0;
  // The first line with a character that GBK has no form for (a UTF-8 or UTF-16 file): it is
  // '?' in memory and in the file once saved. LostChar is that character.
  size_t LostLine = 0;
  char32_t LostChar = 0;
};

// A file's bytes as GBK text, without the byte-order mark; what it found goes to notes.
std::string FileBytesToGbk(std::string_view bytes, TFileEncoding encoding,
                           TEncodingNotes* notes = nullptr);
// The notes of a GBK file, which is read as it stands (FileBytesToGbk notes the same).
void NoteGbkText(std::string_view bytes, TEncodingNotes& notes);
// GBK text as the bytes of a file of that encoding.
std::string GbkToFileBytes(std::string_view gbk, TFileEncoding encoding);

// "GBK", "UTF-8", "UTF-8 BOM" or "UTF-16" (either byte order), for the log.
const char* EncodingName(TFileEncoding encoding);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);
