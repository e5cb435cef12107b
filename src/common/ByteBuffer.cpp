/*
 * Stores bytes in one heap block between two indexes; appending first tries the free tail, then a
 * compaction, then a larger block.
 */
#include "common/ByteBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

void TByteBuffer::Append(std::string_view bytes, size_t capacityLimit) {
  if (bytes.empty()) return;
  if (capacity_ - write_ < bytes.size()) {
    if (capacity_ - ReadableBytes() >= bytes.size()) {
      Compact();
    } else {
      // Grow geometrically, and drop the consumed front while at it.
      const size_t needed = ReadableBytes() + bytes.size();
      // With capacity 100, 60 bytes readable, 50 to add and a limit of 150, needed is 110 and
      // doubling is cut to 150, so 150 is allocated. Were needed 170, it would win over the limit.
      const size_t capacity = std::max(needed, std::min(capacity_ * 2, capacityLimit));
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (!Empty()) std::memcpy(grown.get(), Peek(), ReadableBytes());
      write_ = ReadableBytes();
      read_ = 0;
      data_ = std::move(grown);
      capacity_ = capacity;
    }
  }
  std::memcpy(data_.get() + write_, bytes.data(), bytes.size());
  write_ += bytes.size();
}

void TByteBuffer::Retrieve(size_t n) {
  assert(n <= ReadableBytes());
  read_ += n;
  if (read_ == write_) read_ = write_ = 0;
}

void TByteBuffer::Clear() {
  data_.reset();
  capacity_ = 0;
  read_ = write_ = 0;
}

void TByteBuffer::Compact() {
  if (read_ == 0) return;
  const size_t n = ReadableBytes();
  if (n > 0) std::memmove(data_.get(), Peek(), n);
  read_ = 0;
  write_ = n;
}
