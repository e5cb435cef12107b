// The word filter: every occurrence of a word, letter case ignored, becomes "**".
#pragma once

#include <string>
#include <string_view>

#include "StringList.h"

// Replaces every occurrence of word in text by "**". Case is ignored through upper-cased
// copies that keep byte positions; no occurrence starts on the second byte of a double-byte
// character; occurrences do not overlap. An empty word changes nothing.
void ReplaceWord(std::string& text, std::string_view word);

// Every word of the list, in list order, each on the result of the ones before it.
void FilterText(std::string& text, const TStringList& words);
