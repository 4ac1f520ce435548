#include "capture/capture_session.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velkor {

CaptureSession::CaptureSession(CaptureSessionOptions options)
    : m_options(std::move(options))
    , m_encoder(m_options.png)
{
}

CaptureSession::~CaptureSession()
{
    std::thread timer;
    {
        std::lock_guard lock(m_mutex);
        release();
        timer = stop_timer();
    }
    if (timer.joinable())
        timer.join();
}

CaptureSession& CaptureSession::shared()
{
    static CaptureSession session;
    return session;
}

CaptureSession::Run::~Run()
{
    if (m_lock.owns_lock())
        m_session->finish_run();
}

Result<CaptureSession::Run> CaptureSession::begin()
{
    std::unique_lock lock(m_mutex);
    const bool starts_session = !holds_anything();
    if (m_capturer && m_capturer->stale())
        m_capturer.reset();
    if (m_capturer) {
        auto changed = m_capturer->refresh();
        if (!changed && !m_capturer->stale()) {
            finish_run();
            return fail(std::move(changed).error());
        }
        if (!changed) {
            m_capturer.reset(); // the server went away since the last run: try a fresh connection
        } else if (*changed) {
            // Other sizes, other buffers.
            m_encoder.release();
        }
    }
    if (!m_capturer) {
        auto created = platform::DisplayCapturer::create();
        if (!created) {
            finish_run();
            return fail(std::move(created).error());
        }
        m_capturer = std::move(*created);
    }
    return Run(*this, std::move(lock), starts_session);
}

bool CaptureSession::holds_anything() const
{
    return m_capturer || m_encoder.running_threads() > 0 || m_encoder.held_bytes() > 0;
}

void CaptureSession::release()
{
    m_capturer.reset();
    m_encoder.release();
#if defined(__GLIBC__)
    // The buffers were large: hand their pages back to the system rather than keep them in the heap.
    malloc_trim(0);
#endif
}

// Under the lock, at the end of every run: the idle time starts now.
void CaptureSession::finish_run()
{
    // Xlib leaves a lost connection locked to the thread that met the loss: only that thread may close it.
    if (m_capturer && m_capturer->stale())
        m_capturer.reset();
    m_last_run = m_options.clock();
    if (!holds_anything())
        return;
    if (m_timer_live) {
        m_wake.notify_all();
        return;
    }
    if (m_timer.joinable())
        m_timer.join(); // ended on its own after an earlier release
    m_timer_live = true;
    std::uint64_t id = ++m_timer_id;
    m_timer = std::thread([this, id] { timer_loop(id); });
}

void CaptureSession::timer_loop(std::uint64_t id)
{
    std::unique_lock lock(m_mutex);
    while (m_timer_id == id) {
        auto idle = m_options.clock() - m_last_run;
        if (idle >= m_options.idle_limit) {
            release();
            m_timer_live = false;
            return;
        }
        m_wake.wait_for(lock, m_options.idle_limit - idle);
    }
}

std::thread CaptureSession::stop_timer()
{
    m_timer_live = false;
    ++m_timer_id;
    m_wake.notify_all();
    return std::move(m_timer);
}

void CaptureSession::release_if_idle()
{
    std::thread timer;
    {
        std::lock_guard lock(m_mutex);
        if (m_options.clock() - m_last_run < m_options.idle_limit)
            return;
        release();
        timer = stop_timer();
    }
    if (timer.joinable())
        timer.join();
}

CaptureSession::Holdings CaptureSession::holdings()
{
    std::lock_guard lock(m_mutex);
    Holdings holdings;
    holdings.connection = m_capturer != nullptr;
    holdings.segments = m_capturer ? m_capturer->kept_segments() : 0;
    holdings.buffer_bytes = m_encoder.held_bytes();
    holdings.threads = m_encoder.running_threads() + (m_timer_live ? 1 : 0);
    return holdings;
}

} // namespace velkor
