#pragma once
// What capture runs reuse while they keep coming: the connection to the desktop with one small
// shared-memory segment per display (a few bands of rows), and the PNG encoder with its worker threads
// and strip buffers. All of it is let go a
// while after the last run (and the segments and buffers when the displays change), so an idle program
// holds none of it.

#include "capture/png_writer.h"
#include "platform/display.h"
#include "platform/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor {

struct CaptureSessionOptions {
    std::chrono::steady_clock::duration idle_limit { std::chrono::minutes(3) };
    std::function<std::chrono::steady_clock::time_point()> clock { &std::chrono::steady_clock::now };
    PngOptions png;
};

class CaptureSession final {
public:
    explicit CaptureSession(CaptureSessionOptions options = {});
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // The program's own, which capture_screenshot uses.
    static CaptureSession& shared();

    // One capture run's hold on the session: runs take turns. Its end starts the idle time.
    class Run {
    public:
        Run(Run&&) = default;
        Run& operator=(Run&&) = delete;
        ~Run();

        const std::vector<platform::DisplayInfo>& displays() const { return m_session->m_capturer->displays(); }
        // What it grabs lives until the next grab of the same band or the end of the run.
        platform::DisplayCapturer& capturer() { return *m_session->m_capturer; }
        PngEncoder& encoder() { return m_session->m_encoder; }
        // The first run since the session held nothing: since the program started, or since it let go.
        bool starts_session() const { return m_starts_session; }

    private:
        friend class CaptureSession;
        Run(CaptureSession& session, std::unique_lock<std::mutex> lock, bool starts_session)
            : m_session(&session)
            , m_lock(std::move(lock))
            , m_starts_session(starts_session)
        {
        }
        CaptureSession* m_session;
        std::unique_lock<std::mutex> m_lock;
        bool m_starts_session;
    };

    // Connects, or enumerates the displays again on the kept connection (connecting afresh when it is
    // lost). The error is the connection's or the enumeration's text.
    Result<Run> begin();

    // Lets everything go when the idle time has passed by the session's clock. A thread of the session
    // does this on its own; tests with a clock of their own call it.
    void release_if_idle();

    struct Holdings {
        bool connection { false };
        std::size_t segments { 0 };
        std::size_t buffer_bytes { 0 };
        unsigned threads { 0 }; // the encoder's workers and the session's release timer

        bool empty() const { return !connection && segments == 0 && buffer_bytes == 0 && threads == 0; }
    };
    Holdings holdings();

private:
    bool holds_anything() const;
    void release();
    void finish_run();
    void timer_loop(std::uint64_t id);
    // Ends the release timer: the thread to join once the lock is let go.
    std::thread stop_timer();

    CaptureSessionOptions m_options;
    std::mutex m_mutex;
    std::unique_ptr<platform::DisplayCapturer> m_capturer;
    PngEncoder m_encoder;
    std::chrono::steady_clock::time_point m_last_run {};

    std::condition_variable m_wake;
    std::thread m_timer;
    std::uint64_t m_timer_id { 0 };
    bool m_timer_live { false };
};

} // namespace velkor
