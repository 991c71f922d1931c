// Waits for a condition that processes of the test reach on their own time
// (a registry entry, a push, a figure), checking every 50 ms.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
