#include "activity/activity.h"

#include "base/json_write.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace velkor {

struct ActivityMonitor::Shared {
    std::mutex mutex;
    ActivityState state;
    SteadyClock clock;
};

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

void saturating_increment(std::uint64_t& count)
{
    if (count != std::numeric_limits<std::uint64_t>::max())
        ++count;
}

// Zero when `from` lies after `now`: an instant is never in the future of a later reading.
SteadyInstant::duration elapsed(SteadyInstant from, SteadyInstant now)
{
    return from <= now ? now - from : SteadyInstant::duration::zero();
}

std::uint64_t whole_milliseconds(SteadyInstant::duration span)
{
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(span).count());
}

std::uint8_t active_percent(std::uint64_t active_ms, std::uint64_t duration_ms)
{
    if (duration_ms == 0)
        return 0;
    double ratio = std::min(1.0, static_cast<double>(active_ms) / static_cast<double>(duration_ms));
    double percent = std::round(ratio * 100.0); // halves away from zero: 12.5 gives 13
    return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
}

// std::mutex reports a broken lock by throwing; that leaves nothing sensible to count with.
std::unique_lock<std::mutex> lock_state(std::mutex& mutex) noexcept
{
    try {
        return std::unique_lock<std::mutex>(mutex);
    } catch (const std::system_error&) {
        std::fputs("failed to lock activity monitor\n", stderr);
        std::abort();
    }
}

} // namespace

void count_input(ActivityState& state, platform::InputEvent event, SteadyInstant now) noexcept
{
    switch (event) {
    case platform::InputEvent::KeyDown:
    case platform::InputEvent::KeyUp:
        saturating_increment(state.keyboard_count);
        break;
    case platform::InputEvent::ButtonDown:
    case platform::InputEvent::ButtonUp:
    case platform::InputEvent::PointerMove:
    case platform::InputEvent::Wheel:
        saturating_increment(state.mouse_count);
        break;
    }
    state.last_input_at = now;
}

ActivitySnapshot take_snapshot(ActivityState& state, SteadyInstant now, bool reset)
{
    auto window = elapsed(state.window_started_at, now);
    auto idle = elapsed(state.last_input_at, now);
    auto active = idle <= window ? window - idle : SteadyInstant::duration::zero();

    ActivitySnapshot snapshot;
    snapshot.supported = state.supported;
    snapshot.permission_required = state.permission_required;
    snapshot.keyboard_count = state.keyboard_count;
    snapshot.mouse_count = state.mouse_count;
    snapshot.idle_seconds = static_cast<std::uint64_t>(duration_cast<seconds>(idle).count());
    snapshot.duration_ms = whole_milliseconds(window);
    snapshot.active_percent = active_percent(whole_milliseconds(active), snapshot.duration_ms);
    snapshot.last_error = state.last_error;

    if (reset) {
        state.keyboard_count = 0;
        state.mouse_count = 0;
        state.window_started_at = now;
    }
    return snapshot;
}

void write_activity_snapshot(JsonWriter& out, const ActivitySnapshot& snapshot)
{
    out.begin_object();
    out.key("supported");
    out.boolean(snapshot.supported);
    out.key("permission_required");
    out.boolean(snapshot.permission_required);
    out.key("keyboard_count");
    out.unsigned_integer(snapshot.keyboard_count);
    out.key("mouse_count");
    out.unsigned_integer(snapshot.mouse_count);
    out.key("idle_seconds");
    out.unsigned_integer(snapshot.idle_seconds);
    out.key("active_percent");
    out.unsigned_integer(snapshot.active_percent);
    out.key("duration_ms");
    out.unsigned_integer(snapshot.duration_ms);
    out.key("last_error");
    out.optional_string(snapshot.last_error);
    out.end_object();
}

ActivityMonitor ActivityMonitor::create()
{
    return create([] { return std::chrono::steady_clock::now(); });
}

ActivityMonitor ActivityMonitor::create(SteadyClock clock)
{
    auto shared = std::make_shared<Shared>();
    SteadyInstant created = clock();
    shared->state.last_input_at = created;
    shared->state.window_started_at = created;
    shared->clock = std::move(clock);
    return ActivityMonitor(std::move(shared), std::make_shared<std::atomic<bool>>(false));
}

Result<void> ActivityMonitor::start()
{
    if (m_started->exchange(true))
        return {};
    try {
        std::thread(input_listener_thread, m_shared, m_shared).detach();
    } catch (const std::system_error&) {
        return fail(std::string("failed to spawn thread"));
    }
    return {};
}

ActivitySnapshot ActivityMonitor::snapshot(bool reset)
{
    auto lock = lock_state(m_shared->mutex);
    return take_snapshot(m_shared->state, m_shared->clock(), reset);
}

void ActivityMonitor::on_input_event(platform::InputEvent event) noexcept
{
    on_input_event(*m_shared, event);
}

void ActivityMonitor::on_input_event(Shared& shared, platform::InputEvent event) noexcept
{
    auto lock = lock_state(shared.mutex);
    count_input(shared.state, event, shared.clock());
}

void ActivityMonitor::input_listener_thread(std::shared_ptr<Shared> hook_state, std::shared_ptr<Shared> failure_state)
{
    platform::InputSink sink;
    sink.context = hook_state.get();
    sink.deliver = [](void* context, platform::InputEvent event) noexcept {
        on_input_event(*static_cast<Shared*>(context), event);
    };
    auto outcome = platform::run_input_listener(sink);
    if (outcome.ok())
        return; // the system stopped delivering: nothing to record, nothing more is counted
    auto lock = lock_state(failure_state->mutex);
    failure_state->state.supported = false;
    failure_state->state.last_error = outcome.error();
}

} // namespace velkor
