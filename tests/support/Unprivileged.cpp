/*
 * Swaps the calling thread's file-system ids for one call and puts root's back whether fn returns
 * or throws.
 */
#include "Unprivileged.h"

#include <sys/fsuid.h>
#include <unistd.h>

void WithoutRootFileAccess(const std::function<void()>& fn) {
  if (geteuid() != 0) {
    fn();
    return;
  }
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  const auto restore = [] {
    setfsuid(0);
    setfsgid(0);
  };
  setfsgid(kNogroup);
  setfsuid(kNobody);
  try {
    fn();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}
