/*
 * Counts upward, retrying until an identity enters the held set.
 */
#include "platform/ConnectionIds.h"

int32_t TConnectionIds::Take() {
  for (;;) {
    const int32_t id = next_;
    next_ = id >= last_ ? 1 : id + 1;
    if (held_.insert(id).second) return id;
  }
}
