// The command dispatcher over arbitrary arguments. An input is up to eight lines; each line's first byte
// picks a command name (its low four bits index kNames: '0'..'9' and ':'..'?' read as 0..15) and the
// rest is the arguments' JSON text, as the bridge passes it. "@data@" in that text stands for the
// application data folder.
//
// The context is real where that is harmless: a queue database emptied for each input (in a folder of
// its own), an activity monitor that is never started, an application data folder holding an empty
// `captures` folder and a file named like the queue beside it, and an opener that only records. Bodies
// that reach the system are never run: capture_screenshot is dispatched only with a `captureAll` that its
// reader refuses, and begin_oauth_flow only with a `payload` that its reader refuses; a payload that reads
// goes to the authorize address builder instead of the listener.

#include "fuzz_support.h"

#include "activity/activity.h"
#include "core/commands.h"
#include "base/json_read.h"
#include "queue/queue.h"
#include "signin/signin.h"
#include "queue/sqlite.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using velkor::fuzz::require;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

enum class Body { Run, RefusedArgumentsOnly, SignIn, Unknown };

struct Name {
    std::string_view name;
    Body body;
    bool uses_queue { false };
};

using namespace std::string_view_literals;

const std::array<Name, 16> kNames { {
    { "open_external_url", Body::Run },
    { "begin_oauth_flow", Body::SignIn },
    { "capture_screenshot", Body::RefusedArgumentsOnly },
    { "read_capture_file", Body::Run },
    { "delete_capture", Body::Run, true },
    { "activity_snapshot", Body::Run },
    { "screen_permission", Body::Run },
    { "queue_snapshot", Body::Run, true },
    { "queue_enqueue_segment", Body::Run, true },
    { "queue_enqueue_screenshot", Body::Run, true },
    { "queue_mark_uploaded", Body::Run, true },
    { "queue_mark_attempt", Body::Run, true },
    { "queue_cleanup", Body::Run, true },
    // Names that are not commands: the dispatcher matches exactly.
    { "", Body::Unknown },
    { "Queue_Snapshot", Body::Unknown },
    { "open_external_url\0"sv, Body::Unknown },
} };

struct Line {
    const Name* name;
    std::string args;
};

struct Harness {
    fs::path root;
    fs::path data_dir; // the commands' application data folder: stays as it was made
    fs::path queue_dir; // the queue's own folder
    std::vector<std::string> opened;
    bool refuse_opening { false };
    std::int64_t clock { 1'700'000'000'000 };
    velkor::CommandContext context;
    std::unique_ptr<velkor::sqlite::Connection> queue_side;
    bool queue_written { false }; // rows exist only after an enqueue
};

Harness& harness()
{
    static Harness* made = [] {
        auto* h = new Harness;
        std::error_code error;
        fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "velkor-dispatch-fuzz-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "a temporary folder is made", pattern);
        h->root = pattern;
        h->data_dir = h->root / "data";
        h->queue_dir = h->root / "queue";
        fs::create_directories(h->data_dir / "captures");
        // Beside the captures, as the real queue is: no capture command may remove it.
        std::FILE* sentinel = std::fopen((h->data_dir / "queue.db").c_str(), "wb");
        require(sentinel != nullptr && std::fputs("SQLite format 3", sentinel) >= 0, "the sentinel is written");
        std::fclose(sentinel);
        h->context.app = velkor::AppHandle(h->data_dir);
        h->context.monitor = std::make_shared<velkor::ActivityMonitor>(velkor::ActivityMonitor::create());
        h->context.open_url = [h](const std::string& url) -> velkor::Result<void> {
            h->opened.push_back(url);
            if (h->refuse_opening)
                return velkor::fail(std::string("opening refused by the fuzzer"));
            return {};
        };
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(harness().root, ignored);
        });
        return h;
    }();
    return *made;
}

std::vector<Line> split_lines(std::string_view input)
{
    std::vector<Line> lines;
    while (!input.empty() && lines.size() < 8) {
        auto end = input.find('\n');
        auto line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view {} : input.substr(end + 1);
        if (line.empty())
            continue;
        std::string args(line.substr(1));
        for (std::size_t at; (at = args.find("@data@")) != std::string::npos;)
            args.replace(at, 6, harness().data_dir.string());
        lines.push_back({ &kNames[static_cast<unsigned char>(line[0]) & 0xF], std::move(args) });
    }
    return lines;
}

const Json* member(const Json& args, const char* key)
{
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// Whether the dispatcher would refuse the arguments before the body runs, by the same readers.
bool refuses_capture_arguments(const Json& args)
{
    const Json* flag = member(args, "captureAll");
    return flag && !flag->is_null() && !velkor::json_read::read_bool(*flag).ok();
}

void check_argument_refusal(const velkor::DispatchOutcome& outcome, std::string_view command, std::string_view key)
{
    std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    require(outcome.kind == velkor::DispatchOutcome::Kind::Rejected && outcome.text.starts_with(prefix),
        "refused arguments are refused with the argument's text", outcome.text);
}

void check_outcome(const Name& name, const velkor::DispatchOutcome& outcome)
{
    using Kind = velkor::DispatchOutcome::Kind;
    if (name.body == Body::Unknown) {
        require(outcome.kind == Kind::NotFound, "a name that is no command is not found", name.name);
        return;
    }
    require(outcome.kind != Kind::NotFound, "every command is found", name.name);
    if (outcome.kind == Kind::Rejected) {
        require(!outcome.text.empty(), "a refusal says why", name.name);
        if (outcome.text.starts_with("invalid args `"))
            require(outcome.text.find("` for command `" + std::string(name.name) + "`: ") != std::string::npos,
                "an argument refusal names its command", outcome.text);
        return;
    }
    require(Json::accept(outcome.text), "a result is JSON", outcome.text);
    require(name.name != "read_capture_file", "nothing is read from an empty folder", outcome.text);
}

void run_sign_in(const Json& args)
{
    auto& h = harness();
    const Json* payload = member(args, "payload");
    if (payload) {
        if (auto read = velkor::read_begin_oauth_flow_payload(*payload)) {
            // The listener would bind a socket and wait for a browser: only the address is made.
            auto url = velkor::build_authorize_url(*read, "http://127.0.0.1:49152/callback");
            if (url) {
                require(velkor::fuzz::starts_with_ignoring_ascii_case(*url, "http://")
                        || velkor::fuzz::starts_with_ignoring_ascii_case(*url, "https://"),
                    "the sign-in opens only web addresses", *url);
            }
            return;
        }
    }
    h.refuse_opening = true; // were the body reached after all, it would end before waiting
    auto outcome = velkor::dispatch_command("begin_oauth_flow", args, h.context);
    h.refuse_opening = false;
    check_argument_refusal(outcome, "begin_oauth_flow", "payload");
}

void run_line(const Line& line)
{
    auto& h = harness();
    // As the bridge does: arguments that are not JSON never reach the dispatcher.
    Json args = Json::parse(line.args, nullptr, false);
    if (args.is_discarded())
        return;
    const Name& name = *line.name;
    if (name.body == Body::SignIn) {
        run_sign_in(args);
        return;
    }
    if (name.body == Body::RefusedArgumentsOnly) {
        if (!refuses_capture_arguments(args))
            return;
        check_argument_refusal(velkor::dispatch_command(name.name, args, h.context), name.name, "captureAll");
        return;
    }
    if (name.name.starts_with("queue_enqueue"))
        h.queue_written = true;
    std::size_t opened_before = h.opened.size();
    auto outcome = velkor::dispatch_command(name.name, args, h.context);
    check_outcome(name, outcome);
    for (std::size_t k = opened_before; k < h.opened.size(); ++k) {
        const auto& url = h.opened[k];
        require(name.name == "open_external_url", "only open_external_url opens addresses", name.name);
        require(velkor::fuzz::starts_with_ignoring_ascii_case(url, "http:")
                || velkor::fuzz::starts_with_ignoring_ascii_case(url, "https:")
                || velkor::fuzz::starts_with_ignoring_ascii_case(url, "mailto:"),
            "the opener gets only web and mail addresses", url);
    }
}

// One queue for the whole run, emptied before each input that uses it (opening a fresh database each
// time would cost most of the run). A second connection clears the tables under the queue's own.
void empty_queue()
{
    auto& h = harness();
    if (!h.context.queue) {
        auto queue = velkor::open_queue(velkor::AppHandle(h.queue_dir), [&h] { return h.clock += 1000; });
        require(queue.ok(), "the queue opens", queue.ok() ? "" : queue.error().display_text());
        h.context.queue = std::move(queue).value();
        auto side = velkor::sqlite::Connection::open((h.queue_dir / "queue.db").string(), SQLITE_OPEN_READWRITE);
        require(side.ok(), "a second connection opens", side.ok() ? "" : side.error().message);
        h.queue_side = std::make_unique<velkor::sqlite::Connection>(std::move(side).value());
    }
    if (h.queue_written) {
        auto emptied = h.queue_side->execute_batch("DELETE FROM segments; DELETE FROM screenshots;");
        require(emptied.ok(), "the queue empties", emptied.ok() ? "" : emptied.error().message);
        h.queue_written = false;
    }
    h.clock = 1'700'000'000'000;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& h = harness();
    auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
    bool needs_queue = false;
    for (const auto& line : lines)
        needs_queue = needs_queue || line.name->uses_queue;

    if (needs_queue)
        empty_queue();
    for (const auto& line : lines)
        run_line(line);
    h.opened.clear();

    std::error_code error;
    require(fs::is_directory(h.data_dir / "captures", error) && fs::is_empty(h.data_dir / "captures", error)
            && fs::is_regular_file(h.data_dir / "queue.db", error)
            && std::distance(fs::directory_iterator(h.data_dir, error), fs::directory_iterator()) == 2,
        "the application data folder is left as it was");
    return 0;
}
