// The address whitelist rule, by hash: an entry admits an address when both have the same
// length and every byte is equal, the ASCII letters a-z taken as A-Z. Nothing else is folded
// or trimmed: an entry with a blank after the address admits nothing, an empty entry admits
// only an empty address, and an empty list admits nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/StringList.h"

// An index of a list's entries by their hash, built once with the list it keeps (a copy of a
// list shares its entries): a lookup then hashes the address and compares it with about one
// entry, whatever the length of the list. Built where it may take its time (off the loop), then
// only read, by any thread. The index holds entry numbers, not copies: 4 bytes per slot, at most
// two thirds full, the bits a slot's entry number leaves free holding a few bits of the entry's
// hash, so that a lookup seldom reads an entry that is not the address. A list of 7.4 million
// lines: 64 MB besides the list's own 230 MB, about half a second to index, then about 50 ns a
// lookup (a scan took 10 to 35 ms).
class TAddressSet {
 public:
  // Admits nothing.
  TAddressSet() = default;
  // Indexes the list; building called off on a helper thread (StopScope.h) raises
  // TStopRequested.
  explicit TAddressSet(TStringList list);

  // True when an entry of the list admits address.
  bool Contains(std::string_view address) const;
  const TStringList& List() const { return list_; }

  // The heap bytes of the index.
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(uint32_t); }

 private:
  // The slot that holds an entry equal to address, or the empty slot where it would go.
  size_t Find(std::string_view address, uint64_t hash) const;

  TStringList list_;
  uint32_t indexBits_ = 0;  // how many low bits of a slot hold the entry
  // Open addressing, 2^k slots: 0 for empty, else the entry's position + 1 in the low
  // indexBits_ bits and the top bits of its hash above.
  std::vector<uint32_t> slots_;
};
