// The real program under the test session (run inside tests/support/session.sh): the bridge's round trip
// from a page, and start-up to the main window's first contentful paint and the memory of the process tree,
// each against a bare web view showing the same files.

#include "shell/program_harness.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cstdio>
#include <iterator>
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

} // namespace
