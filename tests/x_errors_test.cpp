// X errors on a private Xvfb: refused requests from two threads at once reach the trap of the thread that
// made them, and a server that goes away fails the grab and the activity listener, not the process.

#include "activity/activity.h"
#include "platform/display.h"
#include "support/activity_wait.h"
#include "support/processes.h"

#include <gtest/gtest.h>

// After gtest, whose names Xlib's macros (None, Bool) would otherwise replace.
#include "platform/linux/x_errors.h"

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace velkor;
using velkor::platform::x11::ErrorTrap;
using velkor::testing::PrivateXvfb;

constexpr const char* kBadDrawable = "BadDrawable (invalid Pixmap or Window parameter)";
constexpr const char* kLost = "the connection to the X server was lost";

// No client is given this id: the server refuses any request that names it.
constexpr Drawable kNoSuchDrawable = 0x1fffffff;

// DISPLAY points at a private server for one test and back at the session's afterwards.
class PrivateDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* value = std::getenv("DISPLAY"))
            m_session_display = value;
        m_server.emplace();
        ASSERT_TRUE(m_server->start(320, 200)) << "Xvfb did not start";
        m_server->use();
    }
    void TearDown() override
    {
        m_server.reset();
        if (m_session_display)
            setenv("DISPLAY", m_session_display->c_str(), 1);
    }

    std::optional<PrivateXvfb> m_server;
    std::optional<std::string> m_session_display;
};

bool bad_geometry_request(Display* display)
{
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    return XGetGeometry(display, kNoSuchDrawable, &root, &x, &y, &width, &height, &border, &depth) != 0;
}

TEST_F(PrivateDisplay, ProtocolErrorsFromTwoThreadsReachOnlyTheTrapOfTheThreadThatMadeThem)
{
    constexpr int kRounds = 200;
    std::barrier start(2);
    std::vector<std::string> failures[2];
    auto work = [&](int which) {
        Display* display = platform::x11::open_display();
        if (!display) {
            failures[which].push_back("no connection");
            return;
        }
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            {
                ErrorTrap trap(display);
                bad_geometry_request(display);
                if (!trap.failed_after_sync() || trap.error_text() != kBadDrawable)
                    failures[which].push_back("round " + std::to_string(round) + ": " + trap.error_text());
            }
            {
                // Refused requests of the other thread, on its own connection, land meanwhile.
                ErrorTrap trap(display);
                XNoOp(display);
                if (trap.failed_after_sync())
                    failures[which].push_back("clean round " + std::to_string(round) + ": " + trap.error_text());
            }
            // Outside any trap an error is logged and ignored; the connection stays usable.
            if (round % 50 == 0) {
                bad_geometry_request(display);
                XSync(display, False);
            }
        }
        platform::x11::close_display(display);
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(failures[0], std::vector<std::string>());
    EXPECT_EQ(failures[1], std::vector<std::string>());
}

using velkor::testing::await_snapshot;

TEST_F(PrivateDisplay, AServerThatGoesAwayFailsTheGrabAndTheListenerNotTheProcess)
{
    auto capturer = platform::DisplayCapturer::create();
    ASSERT_TRUE(capturer.ok()) << capturer.error();
    ASSERT_TRUE((*capturer)->capture(0).ok());

    auto monitor = ActivityMonitor::create();
    ASSERT_TRUE(monitor.start().ok());
    // The listener is recording once an injected move is counted; a nudge before that goes unseen.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int step = 1; monitor.snapshot(false).mouse_count == 0; step = -step) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the listener never counted a pointer move";
        ASSERT_EQ(std::system(("xdotool mousemove_relative -- " + std::to_string(step) + " 0").c_str()), 0);
        await_snapshot(
            monitor, [](const auto& s) { return s.mouse_count > 0; }, 250ms);
    }

    // Both connections learn of it at once: the listener's thread blocked in RECORD, this one grabbing.
    m_server.reset();
    for (auto method : { platform::DisplayCapturer::Method::Fastest, platform::DisplayCapturer::Method::Plain }) {
        auto image = (*capturer)->capture(0, method);
        ASSERT_FALSE(image.ok());
        EXPECT_EQ(image.error(), std::string("XGetImage failed: ") + kLost);
    }
    auto snapshot = await_snapshot(monitor, [](const auto& s) { return !s.supported; });
    EXPECT_FALSE(snapshot.supported);
    EXPECT_EQ(snapshot.last_error, std::string("KeyHookError(RECORD stopped: ") + kLost + ")");
    capturer->reset();
}

} // namespace
