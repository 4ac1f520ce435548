// The real program under the test session (run inside tests/support/session.sh): the bridge's round trip
// from a page, start-up to the main window's first contentful paint and the memory of the process tree,
// and what an open window costs (an idle minute, a five-second animation), each against a bare web view
// showing the same files.

#include "shell/program_harness.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QSize>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using velkor::test::DevToolsSession;
using velkor::test::ProgramRun;

namespace {

void ensure_core_application()
{
    static int argc = 1;
    static char name[] = "shell_bench";
    static char* argv[] = { name, nullptr };
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// `root` and every process below it.
std::vector<qint64> process_tree(qint64 root)
{
    std::vector<qint64> tree { root };
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs);
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || std::find(tree.begin(), tree.end(), pid) != tree.end())
                continue;
            QFile stat("/proc/" + entry + "/stat");
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && std::find(tree.begin(), tree.end(), fields[1].toLongLong()) != tree.end()) {
                tree.push_back(pid);
                grew = true;
            }
        }
    }
    return tree;
}

// The PSS of the processes, in kibibytes.
double tree_pss_kib(const std::vector<qint64>& tree)
{
    double total = 0;
    for (qint64 pid : tree) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                total += line.mid(4).trimmed().split(' ').first().toDouble();
        }
    }
    return total;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * double(values.size())))];
}

void BM_BridgeRoundTripScreenPermission(benchmark::State& state)
{
    ensure_core_application();
    ProgramRun program;
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    if (!tracker) {
        state.SkipWithError("the program did not open its window");
        return;
    }
    std::vector<double> all;
    for (auto _ : state) {
        // Timed inside the page: one call after the other, 1,000 of them.
        auto measured = tracker->evaluate(R"((async () => {
            const shell = window.__VELKOR_SHELL__;
            for (let i = 0; i < 50; i++) await shell.invoke('screen_permission');
            const times = [];
            for (let i = 0; i < 1000; i++) {
                const start = performance.now();
                await shell.invoke('screen_permission');
                times.push(performance.now() - start);
            }
            return times;
        })())");
        if (!measured.ok) {
            state.SkipWithError(measured.error.toStdString().c_str());
            return;
        }
        std::vector<double> times;
        for (const QJsonValue& value : measured.value.toArray())
            times.push_back(value.toDouble());
        double total = 0;
        for (double time : times)
            total += time;
        state.SetIterationTime(total / 1000.0);
        all.insert(all.end(), times.begin(), times.end());
    }
    state.counters["median_ms"] = percentile(all, 0.5);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.counters["calls"] = double(all.size());
}
BENCHMARK(BM_BridgeRoundTripScreenPermission)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What one start of a program measured.
struct StartUp {
    double first_paint_ms { 0 }; // process start to the first contentful paint of its page
    double after_navigation_ms { 0 }; // the page's navigation start to that paint
    double pss_mib { 0 }; // the whole process tree once the page is idle
};

// The program's first page on the internal origin, once its DevTools server lists it.
std::unique_ptr<DevToolsSession> open_first_page(const ProgramRun& program)
{
    std::unique_ptr<DevToolsSession> page;
    velkor::test::wait_until([&] {
        if (!program.running())
            return true;
        auto targets = velkor::test::list_targets(program.devtools_port());
        for (const auto& target : targets.value_or(std::vector<velkor::test::DevToolsTarget> {})) {
            if (!target.url.startsWith(QLatin1String("app://localhost/")))
                continue;
            page = std::make_unique<DevToolsSession>();
            if (page->open(program.devtools_port(), target.websocket_path))
                return true;
            page.reset();
        }
        return false;
    });
    return page;
}

std::optional<StartUp> measure_start_up(const QString& path, const QStringList& arguments, QString& failure)
{
    std::vector<qint64> tree;
    // Pages shared with a tree still ending would lower the next one's PSS: the next start waits for it.
    const auto ended = qScopeGuard([&tree] {
        velkor::test::wait_until([&tree] {
            return std::none_of(tree.begin(), tree.end(),
                [](qint64 pid) { return QFile::exists(QStringLiteral("/proc/%1").arg(pid)); });
        });
    });
    ProgramRun program(path);
    const double started = double(QDateTime::currentMSecsSinceEpoch());
    program.start(arguments);
    auto page = open_first_page(program);
    if (!page) {
        failure = path + QStringLiteral(" showed no page: ") + program.standard_error();
        return std::nullopt;
    }
    // The target is listed from the navigation's start: an evaluation that reaches the document before it,
    // or one that the navigation ends, is asked again of the page's own document.
    DevToolsSession::Evaluation painted;
    for (int attempt = 0; attempt < 50 && !painted.ok && page->is_open(); ++attempt) {
        painted = page->evaluate(R"(location.origin !== 'app://localhost' ? null : new Promise((resolve) => {
            const report = (entry) => resolve([performance.timeOrigin + entry.startTime, entry.startTime]);
            const seen = performance.getEntriesByName('first-contentful-paint');
            if (seen.length) { report(seen[0]); return; }
            new PerformanceObserver((list) => report(list.getEntries()[0])).observe({ type: 'paint' });
        }))");
        painted.ok = painted.ok && painted.value.isArray();
    }
    if (!painted.ok) {
        failure = path + QStringLiteral(": no first paint: ") + painted.error;
        return std::nullopt;
    }
    StartUp measured;
    measured.first_paint_ms = painted.value.toArray().at(0).toDouble() - started;
    measured.after_navigation_ms = painted.value.toArray().at(1).toDouble();
    // Idle: the page has nothing left to do for a few idle periods in a row.
    page->evaluate(R"((async () => { for (let i = 0; i < 20; i++)
        await new Promise((resolve) => requestIdleCallback(resolve, { timeout: 1000 })); })())");
    tree = process_tree(program.process_id());
    measured.pss_mib = tree_pss_kib(tree) / 1024.0;
    return measured;
}

// The program against the floor (bench/start_up_floor.cpp: the same embedded files from the same scheme in
// a bare web view, composited in software as the program is) and against the bare view on the engine's
// default GL compositing. Interleaved: each round starts the three in turn, from a different one each time.
// The iteration time is the program's; the counters are medians, and each ratio is of two medians of the
// same run.
void BM_StartUpAgainstFloor(benchmark::State& state)
{
    ensure_core_application();
    struct Subject {
        const char* name;
        QString path;
        QStringList arguments;
        std::vector<double> paint, navigation, pss;
    };
    Subject subjects[] = {
        { "program", QStringLiteral(VELKOR_PROGRAM), {}, {}, {}, {} },
        { "floor", QStringLiteral(VELKOR_START_UP_FLOOR), {}, {}, {}, {} },
        { "floor_gl", QStringLiteral(VELKOR_START_UP_FLOOR), { QStringLiteral("gl") }, {}, {}, {} },
    };
    constexpr int kSubjects = int(std::size(subjects));
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < kSubjects; ++turn) {
            Subject& subject = subjects[(round + turn) % kSubjects];
            QString failure;
            auto measured = measure_start_up(subject.path, subject.arguments, failure);
            if (!measured) {
                state.SkipWithError(failure.toStdString().c_str());
                return;
            }
            subject.paint.push_back(measured->first_paint_ms);
            subject.navigation.push_back(measured->after_navigation_ms);
            subject.pss.push_back(measured->pss_mib);
        }
        state.SetIterationTime(subjects[0].paint.back() / 1000.0);
        ++round;
    }
    const auto median = [](const std::vector<double>& values) { return percentile(values, 0.5); };
    const auto range = [](std::vector<double> values, int decimals = 0) {
        std::sort(values.begin(), values.end());
        return QStringLiteral("%1–%2").arg(values.front(), 0, 'f', decimals).arg(values.back(), 0, 'f', decimals);
    };
    const Subject& floor = subjects[1];
    for (const Subject& subject : subjects) {
        const std::string name = subject.name;
        state.counters[name + "_paint_ms"] = median(subject.paint);
        state.counters[name + "_nav_paint_ms"] = median(subject.navigation);
        state.counters[name + "_pss_mib"] = median(subject.pss);
        std::fprintf(stderr, "%-9s first paint %s ms, after navigation %s ms, PSS %s MiB\n", subject.name,
            qPrintable(range(subject.paint)), qPrintable(range(subject.navigation)), qPrintable(range(subject.pss)));
        if (&subject == &floor)
            continue;
        state.counters[name + "_paint_ratio"] = median(subject.paint) / median(floor.paint);
        state.counters[name + "_pss_ratio"] = median(subject.pss) / median(floor.pss);
        // The spread: each round's own ratio.
        std::vector<double> paint_ratios, pss_ratios;
        for (std::size_t i = 0; i < subject.paint.size(); ++i) {
            paint_ratios.push_back(subject.paint[i] / floor.paint[i]);
            pss_ratios.push_back(subject.pss[i] / floor.pss[i]);
        }
        std::fprintf(stderr, "%-9s against the floor, round by round: first paint %s ×, PSS %s ×\n", subject.name,
            qPrintable(range(paint_ratios, 2)), qPrintable(range(pss_ratios, 2)));
    }
}
BENCHMARK(BM_StartUpAgainstFloor)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

// --- an open window's cost ------------------------------------------------------------------------

// What a tree of processes used: CPU time (user and system) and voluntary context switches, that is, how
// often its threads went to sleep and were woken again; and the display server's CPU time meanwhile.
struct Usage {
    double cpu_ms { 0 };
    double wakeups { 0 };
    double display_ms { 0 };
};

// One process since its start: its CPU time (its ended threads' included) and each live thread's switches.
struct ProcessReading {
    double cpu_ms { 0 };
    std::map<QString, double> switches;
};

std::optional<ProcessReading> read_process(qint64 pid)
{
    static const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    ProcessReading reading { (fields[11].toDouble() + fields[12].toDouble()) * tick_ms, {} };
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                reading.switches[task] = line.mid(24).trimmed().toDouble();
        }
    }
    return reading;
}

void pause_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The test session's display server, whose standard error is the session's Xvfb log: it takes in every
// frame a window draws, so its share is part of what a frame costs.
std::optional<qint64> display_server()
{
    const QByteArray session = qgetenv("VELKOR_TEST_SESSION");
    if (session.isEmpty())
        return std::nullopt;
    std::error_code error;
    const auto log = std::filesystem::canonical(std::filesystem::path(session.toStdString()) / "xvfb.log", error);
    if (error)
        return std::nullopt;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && std::filesystem::read_symlink("/proc/" + entry.toStdString() + "/fd/2", error) == log)
            return pid;
    }
    return std::nullopt;
}

// What the tree of `root` and the display server used over the next `ms`, this process asking nothing of
// them meanwhile. A process or thread started meanwhile counts from its start; the switches of a thread
// that ended meanwhile are left out.
Usage usage_over(qint64 root, int ms)
{
    static const std::optional<qint64> display = display_server();
    std::map<qint64, ProcessReading> before;
    for (qint64 pid : process_tree(root)) {
        if (auto reading = read_process(pid))
            before[pid] = std::move(*reading);
    }
    const auto display_before = display ? read_process(*display) : std::nullopt;
    pause_ms(ms);
    Usage used;
    for (qint64 pid : process_tree(root)) {
        const auto now = read_process(pid);
        if (!now)
            continue;
        const ProcessReading& then = before[pid];
        used.cpu_ms += now->cpu_ms - then.cpu_ms;
        for (const auto& [task, switches] : now->switches) {
            const auto earlier = then.switches.find(task);
            used.wakeups += switches - (earlier == then.switches.end() ? 0 : earlier->second);
        }
    }
    const auto display_now = display ? read_process(*display) : std::nullopt;
    if (display_before && display_now)
        used.display_ms = display_now->cpu_ms - display_before->cpu_ms;
    return used;
}

// Sets the size of the visible window of process `pid` at the screen's corner (the test session has no
// window manager to ask).
bool resize_window(qint64 pid, QSize size)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"), { "search", "--onlyvisible", "--pid", QString::number(pid) });
    if (!search.waitForFinished(10000))
        return false;
    const QList<QByteArray> windows = search.readAllStandardOutput().trimmed().split('\n');
    const QString window = QString::fromLatin1(windows.last());
    return !window.isEmpty() && QProcess::execute(QStringLiteral("xdotool"), { "windowmove", window, "0", "0" }) == 0
        && QProcess::execute(QStringLiteral("xdotool"),
               { "windowsize", window, QString::number(size.width()), QString::number(size.height()) })
        == 0;
}

class StandInService final {
public:
    bool start()
    {
        m_process.setWorkingDirectory(QStringLiteral(VELKOR_SOURCE_DIR "/devservice"));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("node"), { "--import", "tsx", "src/cli.ts", "--quiet" });
        // Its own readiness, not another service's answer on the same ports.
        QByteArray output;
        velkor::test::wait_until([&] {
            output += m_process.readAllStandardOutput();
            return m_process.state() == QProcess::NotRunning || output.contains("devservice ready");
        });
        return m_process.state() == QProcess::Running && output.contains("devservice ready");
    }
    ~StandInService()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

    // One request to the control interface; false when it failed.
    bool call(const QByteArray& method, const QString& path, const QByteArray& body = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:47212") + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = m_network.sendCustomRequest(request, method, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }

private:
    QProcess m_process;
    QNetworkAccessManager m_network;
};

// Asks `expression` of the page until it is true.
bool page_shows(DevToolsSession& page, const QString& expression, int guard_ms = velkor::test::kGuardMs)
{
    return velkor::test::wait_until(
               [&] {
                   auto answer = page.evaluate(expression);
                   return !page.is_open() || (answer.ok && answer.value.toBool());
               },
               guard_ms)
        && page.is_open();
}

// Until the page has had nothing to do for a few idle periods in a row, then another second.
void settle(DevToolsSession& page)
{
    page.evaluate(R"((async () => { for (let i = 0; i < 20; i++)
        await new Promise((resolve) => requestIdleCallback(resolve, { timeout: 1000 })); })())");
    pause_ms(1000);
}

QString button_named(const QString& text)
{
    return QStringLiteral("[...document.querySelectorAll('button')].find((b) => b.innerText.trim() === '%1')")
        .arg(text);
}

QString enabled(const QString& text)
{
    return QStringLiteral("(() => { const b = %1; return !!b && !b.disabled; })()").arg(button_named(text));
}

QString press(const QString& text)
{
    return QStringLiteral("(() => { const b = %1; if (!b || b.disabled) return false; b.click(); return true; })()")
        .arg(button_named(text));
}

constexpr int kIdleMs = 20000;
constexpr int kAnimationMs = 5000;
const QString kSpinner = QStringLiteral("document.querySelector('.animate-\\\\[spin_0\\\\.6s_linear_infinite\\\\]')");

// The main window's size, and the largest a window gets on the test session's screen.
struct WindowSize {
    const char* name;
    QSize size;
};
constexpr WindowSize kSizes[] = { { "1240×860", QSize(1240, 860) }, { "1920×1080", QSize(1920, 1080) } };

// Sizes the window of process `pid` and waits until its page has the size.
bool take_size(qint64 pid, DevToolsSession& page, QSize size)
{
    return resize_window(pid, size)
        && page_shows(
            page, QStringLiteral("innerWidth === %1 && innerHeight === %2").arg(size.width()).arg(size.height()));
}

// The scroll positions of the tracker screen while a session runs: as it opens, the session figures
// (below the fold, with their moving next-capture line) in the middle, and the end of the page.
struct ScrollPosition {
    const char* name;
    const char* script; // scrolls there; false when the page cannot show it
};
constexpr ScrollPosition kPositions[] = {
    { "top", "(() => { scrollTo(0, 0); return scrollY === 0; })()" },
    { "figures", R"((() => { const heading = [...document.querySelectorAll('h3')]
        .find((h) => h.innerText.trim() === 'مؤشرات الجلسة');
        if (!heading) return false;
        heading.scrollIntoView({ block: 'center' }); return true; })())" },
    { "bottom", R"((() => { const end = document.documentElement.scrollHeight - innerHeight;
        scrollTo(0, end); return end > 0 && Math.abs(scrollY - end) < 2; })())" },
};

// The frames the page got over `ms` (requestAnimationFrame callbacks), per second.
double frame_rate(DevToolsSession& page, int ms)
{
    auto frames = page.evaluate(QStringLiteral(R"(new Promise((resolve) => {
        let frames = 0, counting = true;
        const frame = () => { frames++; if (counting) requestAnimationFrame(frame); };
        requestAnimationFrame(frame);
        setTimeout(() => { counting = false; resolve(frames); }, %1);
    }))")
                                    .arg(ms));
    return frames.ok ? frames.value.toDouble() * 1000.0 / ms : 0;
}

// One measured subject: the usage of each round, scaled to a minute (idle) or to the animation.
struct Measured {
    std::vector<double> cpu_ms, display_ms, wakeups_per_s, fps;
};

// The subjects by name, in the order they were first measured.
class Subjects final {
public:
    Measured& operator[](const std::string& name)
    {
        if (!m_subjects.contains(name))
            m_order.push_back(name);
        return m_subjects[name];
    }
    const std::vector<std::string>& names() const { return m_order; }

private:
    std::map<std::string, Measured> m_subjects;
    std::vector<std::string> m_order;
};

std::string range_text(std::vector<double> values, int decimals = 0)
{
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1–%2")
        .arg(values.front(), 0, 'f', decimals)
        .arg(values.back(), 0, 'f', decimals)
        .toStdString();
}

// What a minute measures: a page with nothing to do, or one that changes while it is measured.
enum class Page { Idle, Moving };

// Measures `pid` over `ms` (scaled to `per_ms`) with the page's DevTools session closed, as an open one
// keeps the engine busier than the page alone (`close` ends it; `reopen` opens the next, false when it
// could not). An idle page is measured once the tree has been quiet for two seconds (under 1 % of a core),
// or after half a minute: the engine's work after its start and after a navigation is not the page's.
bool measure_quietly(Measured& subject, qint64 pid, Page page, int ms, int per_ms, const std::function<void()>& close,
    const std::function<bool()>& reopen)
{
    close();
    pause_ms(1000);
    for (int waited = 0; page == Page::Idle && waited < 30000; waited += 2000) {
        const Usage quiet = usage_over(pid, 2000);
        if (quiet.cpu_ms + quiet.display_ms < 20)
            break;
    }
    const Usage usage = usage_over(pid, ms);
    subject.cpu_ms.push_back((usage.cpu_ms + usage.display_ms) * per_ms / ms);
    subject.display_ms.push_back(usage.display_ms * per_ms / ms);
    subject.wakeups_per_s.push_back(usage.wakeups * 1000.0 / ms);
    return reopen();
}

// The bare view (bench/start_up_floor) idle on the page it shows, then with one text on it changed once a
// second (the least a running session's clock asks of the engine) at each window size, then turning the
// tracker's spinner alone.
bool measure_bare(Subjects& subjects, QString& failure)
{
    ProgramRun floor(QStringLiteral(VELKOR_START_UP_FLOOR));
    floor.start();
    auto page = open_first_page(floor);
    const auto close = [&] { page.reset(); };
    const auto reopen = [&] {
        page = open_first_page(floor);
        return page != nullptr;
    };
    const auto fail = [&](const QString& what) {
        failure = QStringLiteral("the bare view: ") + what + QStringLiteral(": ") + floor.standard_error();
        return false;
    };
    if (!page || !page_shows(*page, QStringLiteral("document.readyState === 'complete'")))
        return fail(QStringLiteral("no page"));
    settle(*page);
    if (!measure_quietly(subjects["bare idle"], floor.process_id(), Page::Idle, kIdleMs, 60000, close, reopen))
        return fail(QStringLiteral("no page after the idle minute"));
    // The text over the page's background alone: over the sign-in screen it would be within the blur's reach of
    // its frosted panel, and each change would blur the panel again.
    const bool ticking_started
        = page->evaluate(QStringLiteral(R"((() => { document.getElementById('root').style.display = 'none';
        const clock = document.createElement('div');
        clock.style.cssText = 'position: fixed; left: 32px; top: 96px; font-size: 34px';
        document.body.append(clock);
        window.vlkClock = clock;
        let seconds = 0;
        window.vlkTick = setInterval(() => { clock.textContent = String(++seconds); }, 1000);
        return true; })())"))
              .value.toBool();
    if (!ticking_started)
        return fail(QStringLiteral("its text could not be set ticking"));
    for (const WindowSize& size : kSizes) {
        if (!take_size(floor.process_id(), *page, size.size))
            return fail(QStringLiteral("the window did not take the size ") + QString::fromUtf8(size.name));
        pause_ms(1500);
        if (!measure_quietly(subjects[std::string("bare 1/s text, ") + size.name], floor.process_id(), Page::Moving,
                kIdleMs, 60000, close, reopen))
            return fail(QStringLiteral("no page after the ticking minute"));
    }
    page->evaluate(QStringLiteral("clearInterval(window.vlkTick); window.vlkClock.remove(); true"));
    if (!resize_window(floor.process_id(), kSizes[0].size))
        return fail(QStringLiteral("the window did not take its size again"));
    // The spinner alone over the page's background: one below the page would make it scroll, and lay it
    // out again in every frame as the turning box's corners move.
    page->evaluate(QStringLiteral(R"((() => { const spinner = document.createElement('span');
        spinner.style.cssText = 'position: fixed; left: 32px; top: 32px';
        spinner.className = 'block h-8 w-8 animate-[spin_0.6s_linear_infinite] rounded-full border-2 border-primary border-t-transparent';
        document.body.append(spinner); return true; })())"));
    pause_ms(500);
    Measured& spinner = subjects["bare spinner"];
    if (!measure_quietly(spinner, floor.process_id(), Page::Moving, kAnimationMs, kAnimationMs, close, reopen))
        return fail(QStringLiteral("no page after the spinner"));
    spinner.fps.push_back(frame_rate(*page, kAnimationMs));
    return true;
}

// The program: signed out on its sign-in screen, signed in on the tracker screen of a contract, tracking
// there (the session clock and the capture progress moving) at each window size and scroll position, and
// the tracker screen's loading spinner.
bool measure_program(StandInService& service, Subjects& subjects, QString& failure)
{
    ProgramRun program;
    // The end-to-end suite's browser stand-in: it allows the sign-in at the service's authorize page.
    const auto opener = program.data_home().parent_path() / "bin" / "xdg-open";
    std::filesystem::remove(opener);
    std::filesystem::create_symlink(VELKOR_SOURCE_DIR "/e2e/bin/xdg-open", opener);
    program.start();
    DevToolsSession* page = program.window(QStringLiteral("tracker"));
    const auto close = [&] {
        page = nullptr;
        program.disconnect();
    };
    const auto reopen = [&] {
        page = program.window(QStringLiteral("tracker"));
        return page != nullptr;
    };
    const auto quietly = [&](const std::string& name, Page page_kind, int ms, int per_ms) {
        return measure_quietly(subjects[name], program.process_id(), page_kind, ms, per_ms, close, reopen);
    };
    const QString ready = QStringLiteral("location.hash.startsWith('#/tracker') && %1");
    const auto fail = [&](const QString& what) {
        failure = what + QStringLiteral(": ") + program.standard_error();
        return false;
    };
    if (!page || !page_shows(*page, QStringLiteral("!!%1").arg(button_named(QStringLiteral("متابعة عبر المتصفح")))))
        return fail(QStringLiteral("no sign-in screen"));
    settle(*page);
    if (!quietly("signed out", Page::Idle, kIdleMs, 60000))
        return fail(QStringLiteral("no window after the signed-out minute"));

    page->evaluate(press(QStringLiteral("متابعة عبر المتصفح")));
    if (!page_shows(*page, QStringLiteral("location.hash.startsWith('#/contracts')")))
        return fail(QStringLiteral("the sign-in did not end on the contracts screen"));
    page->evaluate(QStringLiteral("location.hash = '#/tracker?contractId=101'"));
    if (!page_shows(*page, ready.arg(enabled(QStringLiteral("بدء التتبع")))))
        return fail(QStringLiteral("no tracker screen"));
    settle(*page);
    if (!quietly("signed in", Page::Idle, kIdleMs, 60000))
        return fail(QStringLiteral("no window after the signed-in minute"));

    // The session's first capture run (at its start) is over before the minutes begin.
    page->evaluate(press(QStringLiteral("بدء التتبع")));
    if (!page_shows(*page,
            QStringLiteral("!!document.querySelector('img[alt^=\"Latest capture\"]') && "
                           "!document.body.innerText.includes('قيد التنفيذ')")))
        return fail(QStringLiteral("the session's first capture did not show"));
    for (const WindowSize& size : kSizes) {
        if (!take_size(program.process_id(), *page, size.size))
            return fail(QStringLiteral("the window did not take the size ") + QString::fromUtf8(size.name));
        for (const ScrollPosition& position : kPositions) {
            if (!page->evaluate(QString::fromUtf8(position.script)).value.toBool())
                return fail(QStringLiteral("the tracker screen could not be scrolled to its ")
                    + QString::fromUtf8(position.name));
            settle(*page);
            if (!quietly(std::string("tracking, ") + size.name + ", " + position.name, Page::Moving, kIdleMs, 60000))
                return fail(QStringLiteral("no window after a tracking minute"));
        }
    }
    if (!resize_window(program.process_id(), kSizes[0].size))
        return fail(QStringLiteral("the window did not take its size again"));
    page->evaluate(press(QStringLiteral("إيقاف التتبع الآن")));
    if (!page_shows(*page, ready.arg(enabled(QStringLiteral("بدء التتبع")))))
        return fail(QStringLiteral("the session did not stop"));

    // The screen loads again with the contracts held back: its spinner turns meanwhile.
    service.call(
        "POST", QStringLiteral("/faults"), R"({"count": 10, "delay_ms": 20000, "path": "/api/tracker/v2/contracts"})");
    page->evaluate(QStringLiteral("location.reload()"));
    if (!page_shows(*page, QStringLiteral("!!%1").arg(kSpinner)))
        return fail(QStringLiteral("no spinner"));
    pause_ms(1000);
    if (!quietly("spinner", Page::Moving, kAnimationMs, kAnimationMs))
        return fail(QStringLiteral("no window after the spinner"));
    subjects["spinner"].fps.push_back(frame_rate(*page, kAnimationMs));
    const bool spun = page->evaluate(QStringLiteral("!!%1").arg(kSpinner)).value.toBool();
    service.call("DELETE", QStringLiteral("/faults"));
    return spun || fail(QStringLiteral("the spinner stopped before the animation was measured"));
}

// An open window's cost: the idle minute (signed out, signed in on the tracker screen, tracking against
// the stand-in service at each window size and scroll position) and five seconds of the tracker's loading
// spinner, against the bare view idle, with a text changed once a second at each window size, and turning
// the same spinner. Each minute is measured over kIdleMs with no DevTools session open, and counts the
// display server's share. Interleaved: each round measures the bare view and the program, which one first
// alternating. Medians of the rounds; each ratio is of two medians of the same run.
void BM_WindowCost(benchmark::State& state)
{
    ensure_core_application();
    StandInService service;
    if (!service.start()) {
        state.SkipWithError("the stand-in service did not start (is another one running on its ports?)");
        return;
    }
    Subjects subjects;
    int round = 0;
    for (auto _ : state) {
        service.call("POST", QStringLiteral("/reset"));
        QString failure;
        bool ok = true;
        for (int turn = 0; turn < 2 && ok; ++turn) {
            if ((round + turn) % 2 == 0)
                ok = measure_bare(subjects, failure);
            else
                ok = measure_program(service, subjects, failure);
        }
        if (!ok) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        ++round;
        state.SetIterationTime(subjects["tracking, 1240×860, top"].cpu_ms.back() / 1000.0);
        std::fprintf(stderr, "round %d, CPU per minute (ms):", round);
        for (const std::string& name : subjects.names())
            std::fprintf(stderr, " %s %.0f;", name.c_str(), subjects[name].cpu_ms.back());
        std::fprintf(stderr, "\n");
    }
    const auto median = [](const std::vector<double>& values) { return percentile(values, 0.5); };
    const double signed_out = median(subjects["signed out"].cpu_ms);
    for (const std::string& name : subjects.names()) {
        Measured& subject = subjects[name];
        if (!subject.fps.empty()) {
            state.counters[name + " core"] = median(subject.cpu_ms) / kAnimationMs;
            state.counters[name + " fps"] = median(subject.fps);
            std::fprintf(stderr, "%-28s CPU %s ms in %d ms (%.2f of a core), %s frames per second\n", name.c_str(),
                range_text(subject.cpu_ms).c_str(), kAnimationMs, median(subject.cpu_ms) / kAnimationMs,
                range_text(subject.fps).c_str());
            continue;
        }
        state.counters[name + " ms/min"] = median(subject.cpu_ms);
        std::string against;
        // A tracking minute against the bare view's ticking text at the same window size.
        for (const WindowSize& size : kSizes) {
            if (name.starts_with("tracking, ") && name.find(size.name) != std::string::npos) {
                const double ratio
                    = median(subject.cpu_ms) / median(subjects[std::string("bare 1/s text, ") + size.name].cpu_ms);
                state.counters[name + " × bare 1/s"] = ratio;
                against = QStringLiteral(", %1 × the bare 1/s text").arg(ratio, 0, 'f', 2).toStdString();
            }
        }
        std::fprintf(stderr,
            "%-28s CPU %s ms per minute (the display server %s), %s wake-ups per second, %.2f × signed out%s\n",
            name.c_str(), range_text(subject.cpu_ms).c_str(), range_text(subject.display_ms).c_str(),
            range_text(subject.wakeups_per_s, 1).c_str(), median(subject.cpu_ms) / signed_out, against.c_str());
    }
}
BENCHMARK(BM_WindowCost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
