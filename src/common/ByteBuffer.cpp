#include "ByteBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

void TByteBuffer::Append(std::string_view bytes, size_t capacityLimit) {
  if (bytes.empty()) return;
  if (data_.size() - write_ < bytes.size()) {
    if (data_.size() - ReadableBytes() >= bytes.size()) {
      Compact();
    } else {
      // Grow geometrically, and drop the consumed front while at it.
      const size_t needed = ReadableBytes() + bytes.size();
      std::vector<char> grown(std::max(needed, std::min(data_.size() * 2, capacityLimit)));
      if (!Empty()) std::memcpy(grown.data(), Peek(), ReadableBytes());
      write_ = ReadableBytes();
      read_ = 0;
      data_.swap(grown);
    }
  }
  std::memcpy(data_.data() + write_, bytes.data(), bytes.size());
  write_ += bytes.size();
}

void TByteBuffer::Retrieve(size_t n) {
  assert(n <= ReadableBytes());
  read_ += n;
  if (read_ == write_) read_ = write_ = 0;
}

void TByteBuffer::Clear() {
  std::vector<char>().swap(data_);
  read_ = write_ = 0;
}

void TByteBuffer::Compact() {
  if (read_ == 0) return;
  const size_t n = ReadableBytes();
  if (n > 0) std::memmove(data_.data(), Peek(), n);
  read_ = 0;
  write_ = n;
}
