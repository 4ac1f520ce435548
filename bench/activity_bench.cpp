// The input callback runs inside the desktop's hook chain for every event: it must stay a few tens of
// nanoseconds and never allocate. The allocation counters come from the replaced operator new below.

#include "activity/activity.h"
#include "base/json_write.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Counts every call of the replaced global operator new and operator new[], from any thread; it
// only counts and orders no other memory, so relaxed increments are enough.
std::atomic<std::uint64_t> g_allocations { 0 };

void* counted_allocation(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is rounded up to one byte, so a null from malloc always means failure,
    // and failure is thrown as std::bad_alloc, as operator new must.
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return counted_allocation(size);
}
void* operator new[](std::size_t size)
{
    return counted_allocation(size);
}
// Memory from the counted new comes from malloc, so every delete form, sized or not, gives it back
// with free.
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

using velkor::ActivityMonitor;
using velkor::platform::InputEvent;

void report_allocations(benchmark::State& state, std::uint64_t before)
{
    // kAvgIterations divides the difference by the iteration count: 3 allocations over 1,000,000
    // iterations report 3e-06 allocs/op.
    state.counters["allocs/op"]
        = benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_InputEvent(benchmark::State& state)
{
    auto monitor = ActivityMonitor::create();
    const InputEvent kinds[] = { InputEvent::KeyDown, InputEvent::KeyUp, InputEvent::PointerMove, InputEvent::Wheel };
    std::size_t next = 0;
    // Read after create, so the monitor's own setup is not counted.
    auto before = g_allocations.load();
    for (auto _ : state) {
        monitor.on_input_event(kinds[next]);
        // Masking with 3 cycles next through 0, 1, 2, 3 over the four event kinds.
        next = (next + 1) & 3;
    }
    report_allocations(state, before);
    // Runs after the count is reported, so its allocations stay out of allocs/op.
    benchmark::DoNotOptimize(monitor.snapshot(false));
}
BENCHMARK(BM_InputEvent);

void BM_Snapshot(benchmark::State& state)
{
    auto monitor = ActivityMonitor::create();
    bool reset = state.range(0) != 0;
    auto before = g_allocations.load();
    for (auto _ : state) {
        monitor.on_input_event(InputEvent::KeyDown);
        benchmark::DoNotOptimize(monitor.snapshot(reset));
    }
    report_allocations(state, before);
}
BENCHMARK(BM_Snapshot)->ArgName("reset")->Arg(0)->Arg(1);

void BM_SnapshotAsJson(benchmark::State& state)
{
    auto monitor = ActivityMonitor::create();
    auto before = g_allocations.load();
    for (auto _ : state) {
        // The writer and its reserve are made inside the loop, so their allocations count against
        // every iteration.
        velkor::JsonWriter out;
        out.reserve(256);
        velkor::write_activity_snapshot(out, monitor.snapshot(true));
        benchmark::DoNotOptimize(out.text().data());
    }
    report_allocations(state, before);
}
BENCHMARK(BM_SnapshotAsJson);

} // namespace
