#pragma once
// Waits for the activity listener's thread to have counted (or failed) what a test is looking for.

#include "activity/activity.h"

#include <chrono>
#include <thread>

namespace velkor::testing {

// The first snapshot for which `done` holds, or the last one taken when `limit` has passed.
template<typename Done>
ActivitySnapshot await_snapshot(
    ActivityMonitor& monitor, Done done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto snapshot = monitor.snapshot(false);
        if (done(snapshot) || std::chrono::steady_clock::now() >= deadline)
            return snapshot;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace velkor::testing
