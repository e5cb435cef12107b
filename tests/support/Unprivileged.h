// Runs a function with the file access rights of an ordinary user, so that a file without
// read or write permission refuses access even when the tests run as root.
#pragma once

#include <functional>

// Calls fn with the file-system user and group ids of "nobody" when running as root (which also
// drops root's file capabilities for the call), as is otherwise.
void WithoutRootFileAccess(const std::function<void()>& fn);
