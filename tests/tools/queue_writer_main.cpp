// The child process of the queue's crash and lock tests.
//   queue_writer enqueue <data folder> <prefix>: enqueues segments <prefix>0, <prefix>1, ... until
//     killed, writing each number to standard output once its enqueue has returned;
//   queue_writer hold-lock <database file>: takes the write lock, writes "locked", and keeps it until
//     standard input closes.

#include "base/utf8.h"
#include "queue/queue.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/windows/text.h"

#include <shellapi.h>
#endif

namespace {

int enqueue_forever(const std::string& data_dir, const std::string& prefix)
{
    auto queue = velkor::open_queue(velkor::AppHandle(velkor::path_from_utf8(data_dir)));
    if (!queue) {
        std::fprintf(stderr, "%s\n", queue.error().display_text().c_str());
        return 1;
    }
    velkor::EnqueueSegmentInput segment;
    segment.session_id = "session";
    segment.contract_id = 7;
    segment.started_at = "2024-03-01T10:00:00.000Z";
    segment.ended_at = "2024-03-01T10:10:00.000Z";
    segment.duration_seconds = 600;
    segment.memo = "a task that is long enough to make each row a little larger than the bare minimum";
    for (long i = 0;; ++i) {
        segment.local_uuid = prefix + std::to_string(i);
        if (auto done = (*queue)->enqueue_segment(segment); !done) {
            std::fprintf(stderr, "%s\n", done.error().display_text().c_str());
            return 1;
        }
        std::printf("%ld\n", i);
        std::fflush(stdout);
    }
}

int hold_lock(const std::string& database)
{
    auto connection = velkor::sqlite::Connection::open(database, SQLITE_OPEN_READWRITE);
    if (!connection)
        return 1;
    if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun) {
        std::fprintf(stderr, "%s\n", begun.error().message.c_str());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) { }
    return connection->execute("ROLLBACK").ok() ? 0 : 1;
}

} // namespace

// The arguments as UTF-8: on Windows argv holds them in the ANSI code page.
std::vector<std::string> utf8_arguments(int argc, char** argv)
{
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(velkor::platform::windows::narrow(wide[i]));
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

int main(int argc, char** argv)
{
    auto args = utf8_arguments(argc, argv);
    std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "enqueue" && args.size() == 4)
        return enqueue_forever(args[2], args[3]);
    if (mode == "hold-lock" && args.size() == 3)
        return hold_lock(args[2]);
    std::fprintf(stderr, "usage: queue_writer enqueue <data folder> <prefix> | hold-lock <database file>\n");
    return 2;
}
