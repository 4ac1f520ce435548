#pragma once
// Counts keyboard and pointer input for the whole desktop and reports the current measuring window.
// It keeps counts and two instants only: no key, character, position or window title.

#include "platform/input_hooks.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkor {

class JsonWriter;

using SteadyInstant = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyInstant()>;

struct ActivityState {
    std::uint64_t keyboard_count { 0 };
    std::uint64_t mouse_count { 0 };
    SteadyInstant last_input_at {};
    SteadyInstant window_started_at {};
    bool supported { true };
    bool permission_required { false };
    std::optional<std::string> last_error;
};

struct ActivitySnapshot {
    bool supported { true };
    bool permission_required { false };
    std::uint64_t keyboard_count { 0 };
    std::uint64_t mouse_count { 0 };
    std::uint64_t idle_seconds { 0 };
    std::uint8_t active_percent { 0 };
    std::uint64_t duration_ms { 0 };
    std::optional<std::string> last_error;

    bool operator==(const ActivitySnapshot&) const = default;
};

// One event into the state at `now`: key events count on the keyboard, all others on the mouse,
// each counter saturating at its maximum.
void count_input(ActivityState& state, platform::InputEvent event, SteadyInstant now) noexcept;

// The snapshot of `state` at `now`; with `reset` the counters restart and the next window begins at `now`.
ActivitySnapshot take_snapshot(ActivityState& state, SteadyInstant now, bool reset);

// {"supported":..,"permission_required":..,"keyboard_count":..,"mouse_count":..,"idle_seconds":..,
//  "active_percent":..,"duration_ms":..,"last_error":..}
void write_activity_snapshot(JsonWriter& out, const ActivitySnapshot& snapshot);

// The shared activity state and its once-only listener. Copies share the state and the start flag.
class ActivityMonitor final {
public:
    // Both instants come from one reading of `clock`. Starts nothing.
    static ActivityMonitor create();
    static ActivityMonitor create(SteadyClock clock);

    // The first call on any copy starts the listener thread for the life of the process; later calls
    // return at once. The error is "failed to spawn thread".
    Result<void> start();

    // Never fails. The counts returned are those from before a reset.
    ActivitySnapshot snapshot(bool reset);

    // What the listener calls for each event; constant work, no allocation.
    void on_input_event(platform::InputEvent event) noexcept;

private:
    struct Shared;

    ActivityMonitor(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> started)
        : m_shared(std::move(shared))
        , m_started(std::move(started))
    {
    }

    static void on_input_event(Shared& shared, platform::InputEvent event) noexcept;
    // The listener thread's body: one reference goes to the hook, the other records an install failure.
    static void input_listener_thread(std::shared_ptr<Shared> hook_state, std::shared_ptr<Shared> failure_state);

    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<std::atomic<bool>> m_started;
};

} // namespace velkor
