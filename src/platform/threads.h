// The library's thread primitives are the standard ones; this header names
// the few patterns used across modules.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace vx::platform {

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;  // reader-writer lock
using CondVar = std::condition_variable;
using Thread = std::thread;

// Waits on `cv` until `pred` holds or `ms` milliseconds pass. True if `pred` held.
template <class Pred>
bool wait_for_ms(CondVar &cv, std::unique_lock<Mutex> &lock, long ms, Pred pred) {
  return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

}  // namespace vx::platform
