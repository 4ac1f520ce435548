#include "activity/activity.h"
#include "base/json_write.h"
#include "support/activity_wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace velkor {

void PrintTo(const ActivitySnapshot& s, std::ostream* out)
{
    *out << "{keyboard " << s.keyboard_count << ", mouse " << s.mouse_count << ", idle " << s.idle_seconds << " s, "
         << int(s.active_percent) << " %, " << s.duration_ms << " ms, supported " << s.supported << ", error "
         << s.last_error.value_or("none") << "}";
}

namespace {

using namespace std::chrono_literals;
using platform::InputEvent;
using std::chrono::nanoseconds;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::string json_of(const ActivitySnapshot& snapshot)
{
    JsonWriter out;
    write_activity_snapshot(out, snapshot);
    return out.take();
}

// --- arithmetic, with a clock the test moves ---------------------------------------------------------

struct Step {
    enum class Kind { Key, Pointer, Look, Reset } kind;
    nanoseconds at; // since the monitor was created
};

struct ArithmeticCase {
    const char* name;
    std::vector<Step> steps;
    nanoseconds end; // when the checked snapshot (without reset) is taken
    std::uint64_t keyboard_count;
    std::uint64_t mouse_count;
    std::uint64_t idle_seconds;
    std::uint8_t active_percent;
    std::uint64_t duration_ms;
};

using K = Step::Kind;

const ArithmeticCase kArithmeticCases[] = {
    { "worked example", { { K::Key, 10s }, { K::Pointer, 30s } }, 60s, 1, 1, 30, 50, 60000 },
    { "worked example, next window", { { K::Key, 10s }, { K::Pointer, 30s }, { K::Reset, 60s } }, 120s, 0, 0, 90, 0,
        60000 },
    { "1000 of 8000 ms rounds half up", { { K::Key, 1s } }, 8s, 1, 0, 7, 13, 8000 },
    { "999 of 2000 ms", { { K::Key, 999ms } }, 2000ms, 1, 0, 1, 50, 2000 },
    { "window under 1 ms", { { K::Key, 400us }, { K::Pointer, 900us } }, 900us, 1, 1, 0, 0, 0 },
    { "input at the snapshot instant", { { K::Pointer, 5s } }, 5s, 0, 1, 0, 100, 5000 },
    { "no input since creation", {}, 3700ms, 0, 0, 3, 0, 3700 },
    { "reset, then quiet: idle beyond the window", { { K::Key, 2s }, { K::Reset, 4s } }, 5s, 0, 0, 3, 0, 1000 },
    { "a look without reset changes nothing", { { K::Key, 1s }, { K::Look, 2s } }, 5s, 1, 0, 4, 20, 5000 },
    { "milliseconds and seconds truncate", { { K::Key, 1'000'500'000ns } }, 1'999'900'000ns, 1, 0, 0, 50, 1999 },
    { "clock behind the window start", { { K::Reset, 5s } }, 4s, 0, 0, 4, 0, 0 },
};

TEST(ActivityArithmeticTest, SnapshotOfEachCase)
{
    for (const auto& c : kArithmeticCases) {
        SCOPED_TRACE(c.name);
        const SteadyInstant origin = SteadyInstant {} + 1000h;
        SteadyInstant now = origin;
        auto monitor = ActivityMonitor::create([&now] { return now; });
        for (const auto& step : c.steps) {
            now = origin + step.at;
            switch (step.kind) {
            case K::Key:
                monitor.on_input_event(InputEvent::KeyDown);
                break;
            case K::Pointer:
                monitor.on_input_event(InputEvent::PointerMove);
                break;
            case K::Look:
                (void)monitor.snapshot(false);
                break;
            case K::Reset:
                (void)monitor.snapshot(true);
                break;
            }
        }
        now = origin + c.end;
        ActivitySnapshot expected { true, false, c.keyboard_count, c.mouse_count, c.idle_seconds, c.active_percent,
            c.duration_ms, std::nullopt };
        EXPECT_EQ(monitor.snapshot(false), expected);
    }
}

TEST(ActivityArithmeticTest, ResetReturnsTheCountsItClears)
{
    SteadyInstant now {};
    auto monitor = ActivityMonitor::create([&now] { return now; });
    monitor.on_input_event(InputEvent::KeyDown);
    monitor.on_input_event(InputEvent::KeyUp);
    now += 3s;
    auto before = monitor.snapshot(true);
    EXPECT_EQ(before.keyboard_count, 2u);
    EXPECT_EQ(before.duration_ms, 3000u);
    auto after = monitor.snapshot(false);
    EXPECT_EQ(after.keyboard_count, 0u);
    EXPECT_EQ(after.duration_ms, 0u);
    EXPECT_EQ(after.idle_seconds, 3u); // the last input is kept across the reset
}

TEST(ActivityArithmeticTest, EventKindsGoToTheirCounterAndSaturate)
{
    struct KindCase {
        InputEvent event;
        bool keyboard;
    };
    const KindCase cases[] = {
        { InputEvent::KeyDown, true },
        { InputEvent::KeyUp, true },
        { InputEvent::ButtonDown, false },
        { InputEvent::ButtonUp, false },
        { InputEvent::PointerMove, false },
        { InputEvent::Wheel, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.event));
        ActivityState state;
        count_input(state, c.event, SteadyInstant {} + 7s);
        EXPECT_EQ(state.keyboard_count, c.keyboard ? 1u : 0u);
        EXPECT_EQ(state.mouse_count, c.keyboard ? 0u : 1u);
        EXPECT_EQ(state.last_input_at, SteadyInstant {} + 7s);

        ActivityState full;
        full.keyboard_count = kMax;
        full.mouse_count = kMax;
        count_input(full, c.event, SteadyInstant {} + 9s);
        EXPECT_EQ(full.keyboard_count, kMax);
        EXPECT_EQ(full.mouse_count, kMax);
        EXPECT_EQ(full.last_input_at, SteadyInstant {} + 9s);
    }
}

TEST(ActivitySnapshotJsonTest, KeysInOrderWithFullWidthCounts)
{
    ActivitySnapshot counted { true, false, kMax, 3, 30, 50, 60000, std::nullopt };
    EXPECT_EQ(json_of(counted),
        R"({"supported":true,"permission_required":false,"keyboard_count":18446744073709551615,"mouse_count":3,)"
        R"("idle_seconds":30,"active_percent":50,"duration_ms":60000,"last_error":null})");

    ActivitySnapshot failed { false, false, 0, 0, 0, 0, 0, std::string("KeyHookError(5)") };
    EXPECT_EQ(json_of(failed),
        R"json({"supported":false,"permission_required":false,"keyboard_count":0,"mouse_count":0,)json"
        R"json("idle_seconds":0,"active_percent":0,"duration_ms":0,"last_error":"KeyHookError(5)"})json");
}

// --- the real listener ------------------------------------------------------------------------------

using velkor::testing::await_snapshot;

#ifdef _WIN32
int thread_count()
{
    int count = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

// The xdotool commands of these tests as the system's own injected input: SendInput goes through the
// low-level hooks as a device's input would (xdotool on the display reaches no Wine window here).
bool send_input(const std::string& command)
{
    std::istringstream words(command);
    std::vector<INPUT> inputs;
    auto key = [&](WORD vk, bool up) {
        INPUT input {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = vk;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    auto mouse = [&](DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
        INPUT input {};
        input.type = INPUT_MOUSE;
        input.mi.dx = dx;
        input.mi.dy = dy;
        input.mi.mouseData = data;
        input.mi.dwFlags = flags;
        inputs.push_back(input);
    };
    auto virtual_key = [](const std::string& name) -> WORD { return name == "shift" ? VK_SHIFT : 'A'; };
    std::string word;
    while (words >> word) {
        std::string argument;
        if (word == "key" && words >> argument) {
            key(virtual_key(argument), false);
            key(virtual_key(argument), true);
        } else if ((word == "keydown" || word == "keyup") && words >> argument) {
            key(virtual_key(argument), word == "keyup");
        } else if (word == "click" && words >> argument) {
            int button = std::stoi(argument);
            if (button == 1 || button == 3) {
                mouse(button == 1 ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN);
                mouse(button == 1 ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP);
            } else {
                // 4 and 5 scroll up and down, 6 and 7 left and right: one wheel message each.
                auto delta = static_cast<DWORD>(button % 2 ? -WHEEL_DELTA : WHEEL_DELTA);
                mouse(button <= 5 ? MOUSEEVENTF_WHEEL : MOUSEEVENTF_HWHEEL, 0, 0, delta);
            }
        } else if (word == "mousemove") {
            LONG x = 0, y = 0;
            words >> x >> y;
            int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
            mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, x * 65535 / (width - 1), y * 65535 / (height - 1));
        } else if (word == "mousemove_relative") {
            std::string separator;
            LONG x = 0, y = 0;
            words >> separator >> x >> y;
            mouse(MOUSEEVENTF_MOVE, x, y);
        } else {
            return false;
        }
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}
#else
int thread_count()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}
#endif

class ActivityDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display: run inside tests/support/session.sh";
    }

    static void xdotool(const std::string& arguments)
    {
#ifdef _WIN32
        ASSERT_TRUE(send_input(arguments)) << arguments;
#else
        ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
#endif
    }

    // The listener installs itself on its own thread: nudge the pointer until a move is counted.
    static void await_listening(ActivityMonitor& monitor)
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        int step = 1;
        while (monitor.snapshot(false).mouse_count == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listener never counted a pointer move";
            xdotool("mousemove_relative -- " + std::to_string(step) + " 0");
            step = -step;
            await_snapshot(
                monitor, [](const auto& s) { return s.mouse_count > 0; }, 250ms);
        }
        // A late nudge must not land in the first case: a key fence flushes whatever is still queued.
        xdotool("key shift");
        await_snapshot(monitor, [](const auto& s) { return s.keyboard_count >= 2; });
        (void)monitor.snapshot(true);
    }

    // Runs one input command, then a fence of the other kind. Events arrive in order, so once the fence is
    // counted nothing of the command is still on its way. The fence's own events are taken off again.
    static ActivitySnapshot counts_of(ActivityMonitor& monitor, const std::string& command, bool keyboard_fence)
    {
        xdotool(command);
        if (keyboard_fence)
            xdotool("key shift");
        else
            xdotool("mousemove_relative -- 1 0");
        auto snapshot = monitor.snapshot(false);
        if (keyboard_fence) {
            snapshot = await_snapshot(monitor, [](const auto& s) { return s.keyboard_count >= 2; });
            EXPECT_GE(snapshot.keyboard_count, 2u) << "fence never arrived";
            snapshot.keyboard_count -= std::min<std::uint64_t>(2, snapshot.keyboard_count);
        } else {
            snapshot = await_snapshot(monitor, [](const auto& s) { return s.mouse_count >= 1; });
            EXPECT_GE(snapshot.mouse_count, 1u) << "fence never arrived";
            snapshot.mouse_count -= std::min<std::uint64_t>(1, snapshot.mouse_count);
        }
        (void)monitor.snapshot(true);
        return snapshot;
    }
};

TEST_F(ActivityDisplayTest, CountsInjectedInput)
{
    struct InputCase {
        const char* command;
        std::uint64_t keyboard;
        std::uint64_t mouse_min;
        std::uint64_t mouse_max;
    };
    const InputCase cases[] = {
        { "key a", 2, 0, 0 }, { "keydown shift keyup shift", 2, 0, 0 }, { "click 1", 0, 2, 2 }, { "click 3", 0, 2, 2 },
        { "click 4", 0, 1, 1 }, // one wheel step: the release is not a second event
        { "click 5 click 6 click 7", 0, 3, 3 },
        { "mousemove 200 150", 0, 1, kMax }, // one per movement message the server reports
    };
    auto monitor = ActivityMonitor::create();
    ASSERT_TRUE(monitor.start().ok());
    await_listening(monitor);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto counted = counts_of(monitor, c.command, /* keyboard_fence */ c.keyboard == 0);
        EXPECT_EQ(counted.keyboard_count, c.keyboard);
        EXPECT_GE(counted.mouse_count, c.mouse_min);
        EXPECT_LE(counted.mouse_count, c.mouse_max);
        EXPECT_TRUE(counted.supported);
        EXPECT_EQ(counted.last_error, std::nullopt);
    }
}

TEST_F(ActivityDisplayTest, StartingManyTimesRunsOneListener)
{
    auto monitor = ActivityMonitor::create();
    auto copy = monitor;
    int threads_before = thread_count();
    {
        std::vector<std::jthread> starters;
        for (int i = 0; i < 4; ++i)
            starters.emplace_back([&monitor, &copy, i] { (void)(i % 2 ? copy : monitor).start(); });
    }
    ASSERT_TRUE(monitor.start().ok());
    ASSERT_TRUE(copy.start().ok());
    // A joined thread can stay listed in /proc for a moment after it has ended: wait for the count to
    // settle. One listener settles at one more thread; a second one never would.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (thread_count() != threads_before + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before + 1);

    await_listening(monitor);
    // A second listener would count every event twice.
    auto counted = counts_of(copy, "key a", /* keyboard_fence */ false);
    EXPECT_EQ(counted.keyboard_count, 2u);
    EXPECT_EQ(counted.mouse_count, 0u);
}

#ifndef _WIN32
TEST(ActivityMonitorTest, WithoutDisplayReportsUnsupported)
{
    std::optional<std::string> display;
    if (const char* value = std::getenv("DISPLAY"))
        display = value;
    ::unsetenv("DISPLAY");

    auto monitor = ActivityMonitor::create();
    ASSERT_TRUE(monitor.start().ok());
    auto snapshot = await_snapshot(monitor, [](const auto& s) { return !s.supported; });
    if (display)
        ::setenv("DISPLAY", display->c_str(), 1);

    EXPECT_FALSE(snapshot.supported);
    EXPECT_EQ(snapshot.last_error, "KeyHookError(cannot open display)");
    EXPECT_EQ(snapshot.keyboard_count, 0u);
    EXPECT_EQ(snapshot.mouse_count, 0u);
    // The failure stays for good, through resets too.
    (void)monitor.snapshot(true);
    EXPECT_EQ(monitor.snapshot(false).last_error, "KeyHookError(cannot open display)");
}
#endif

} // namespace
} // namespace velkor
