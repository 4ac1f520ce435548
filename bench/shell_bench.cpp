// The real program under the test session (run inside tests/support/session.sh): the bridge's round trip
// from a page, start-up to the main window's first painted frame, and the memory of the process tree.

#include "shell/program_harness.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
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

// The PSS of `root` and every process below it, in kibibytes.
double tree_pss_kib(qint64 root)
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

// From starting the process to the first contentful paint of the main window's page, and the PSS of the
// whole process tree once that window is open and idle.
void BM_StartUpToFirstPaint(benchmark::State& state)
{
    ensure_core_application();
    std::vector<double> pss;
    for (auto _ : state) {
        ProgramRun program;
        const double started = double(QDateTime::currentMSecsSinceEpoch());
        program.start();
        DevToolsSession* tracker = program.window("tracker");
        if (!tracker) {
            state.SkipWithError("the program did not open its window");
            return;
        }
        auto painted = tracker->evaluate(R"(new Promise((resolve) => {
            const report = (entry) => resolve(performance.timeOrigin + entry.startTime);
            const seen = performance.getEntriesByName('first-contentful-paint');
            if (seen.length) { report(seen[0]); return; }
            new PerformanceObserver((list) => report(list.getEntries()[0])).observe({ type: 'paint' });
        }))");
        if (!painted.ok) {
            state.SkipWithError(painted.error.toStdString().c_str());
            return;
        }
        state.SetIterationTime((painted.value.toDouble() - started) / 1000.0);
        // Idle: the page has nothing left to do for a few idle periods in a row.
        tracker->evaluate(R"((async () => { for (let i = 0; i < 20; i++)
            await new Promise((resolve) => requestIdleCallback(resolve, { timeout: 1000 })); })())");
        pss.push_back(tree_pss_kib(program.process_id()) / 1024.0);
    }
    state.counters["pss_mib_median"] = percentile(pss, 0.5);
}
BENCHMARK(BM_StartUpToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
