// Running the test's own event loop while a server lives in the test's process.
#pragma once

#include <chrono>
#include <functional>

// Runs the event loop until done() holds; false when the limit comes first.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
// Runs the event loop for a while.
void PumpFor(std::chrono::milliseconds time);
