// A growable byte buffer with a read index and a write index.
//
//   +-------------------+------------------+------------------+
//   |  consumed bytes   |  readable bytes  |  writable bytes  |
//   +-------------------+------------------+------------------+
//   0        <=     readIndex     <=    writeIndex    <=   capacity
//
// Cutting bytes off the front (Retrieve) only moves the read index, so taking many packets
// off one buffer costs no copy of the rest. Append makes room by moving the readable bytes
// back to the front when that is enough, and grows the storage otherwise.
//
// Not thread safe, but in loop: every buffer belongs to one peer's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class TByteBuffer {
 public:
  size_t ReadableBytes() const { return write_ - read_; }
  bool Empty() const { return write_ == read_; }
  const char* Peek() const { return data_.get() + read_; }
  std::string_view View() const { return {Peek(), ReadableBytes()}; }

  // Grows the storage geometrically when it must, but never past capacityLimit unless the
  // bytes themselves need more: a bounded buffer must not hold twice its bound.
  void Append(std::string_view bytes, size_t capacityLimit = SIZE_MAX);

  // Drops n bytes (n <= ReadableBytes()) from the front.
  void Retrieve(size_t n);

  // Empties the buffer and gives its storage back: a reset slot holds nothing of its old peer.
  void Clear();

  // Moves the readable bytes to the front of the storage.
  void Compact();

  size_t Capacity() const { return capacity_; }
  size_t ReadIndex() const { return read_; }

 private:
  // Never zero-filled: every byte is written before it is read.
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t read_ = 0;
  size_t write_ = 0;
};
