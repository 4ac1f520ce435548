#include "core/commands.h"

#include "activity/activity.h"
#include "platform/opener.h"
#include "queue/queue.h"
#ifndef _WIN32
#include "support/stand_in_opener.h"
#endif
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velkor;

namespace {

// Records every url it is handed and always succeeds, so a test can compare opened.size() before
// and after a dispatch to tell whether the command reached the opener at all.
struct RecordingOpener {
    std::vector<std::string> opened;
    OpenUrl function()
    {
        // The lambda captures this, so the RecordingOpener must outlive every context that holds
        // the function; the fixture meets this by destroying m_context before m_opener.
        return [this](const std::string& url) -> Result<void> {
            opened.push_back(url);
            return {};
        };
    }
};

// Parses args_json first; malformed JSON would throw from nlohmann::json::parse instead of
// producing a Rejected outcome.
DispatchOutcome call(CommandContext& context, const char* name, const char* args_json)
{
    return dispatch_command(name, nlohmann::json::parse(args_json), context);
}

} // namespace

TEST(Dispatcher, NamesMatchExactly)
{
    CommandContext context;
    // A different case, a trailing space, the empty name and a prefixed name must all miss, so
    // lookup is by the exact name with no normalising.
    for (const char* name : { "Open_external_url", "open_external_url ", "", "plugin:window|show", "nothing" }) {
        auto outcome = call(context, name, "{}");
        EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::NotFound) << name;
        EXPECT_TRUE(outcome.text.empty());
    }
    // NotFound carries no text itself; the message shown for it comes from command_not_found_text.
    EXPECT_EQ(command_not_found_text("Queue_snapshot"), "Command Queue_snapshot not found");
}

TEST(OpenExternalUrl, OnlyWebAndMailAddressesReachTheOpener)
{
    RecordingOpener opener;
    CommandContext context;
    context.open_url = opener.function();
    struct Case {
        const char* args;
        bool opened;
    };
    // Only http and https, with the scheme in any case, and mailto are passed on; file URLs, bare
    // paths, script URLs, other schemes and the empty string are refused before the opener runs.
    const Case cases[] = {
        { R"({"url":"https://example.test/desktop/app"})", true },
        { R"({"url":"HTTP://127.0.0.1:47210/messages"})", true },
        { R"({"url":"mailto:help@example.test"})", true },
        { R"({"url":"file:///etc/passwd"})", false },
        { R"({"url":"/usr/bin/xterm"})", false },
        { R"j({"url":"javascript:alert(1)"})j", false },
        { R"({"url":"velkor-helper:run"})", false },
        { R"({"url":""})", false },
    };
    for (const auto& c : cases) {
        auto before = opener.opened.size();
        auto outcome = call(context, "open_external_url", c.args);
        // Resolved exactly when the opener was called once, and Rejected with no call otherwise.
        EXPECT_EQ(outcome.kind, c.opened ? DispatchOutcome::Kind::Resolved : DispatchOutcome::Kind::Rejected) << c.args;
        EXPECT_EQ(opener.opened.size(), before + (c.opened ? 1 : 0)) << c.args;
        if (c.opened) {
            // A command with no value to return answers with the JSON text null.
            EXPECT_EQ(outcome.text, "null");
        }
    }
}

TEST(OpenExternalUrl, TheOpenersFailureIsTheAnswer)
{
    CommandContext context;
    // The opener's error string is handed back unchanged as the rejection text.
    context.open_url = [](const std::string&) -> Result<void> { return fail(std::string("no browser")); };
    auto outcome = call(context, "open_external_url", R"({"url":"https://example.test"})");
    EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Rejected);
    EXPECT_EQ(outcome.text, "no browser");
}

#ifndef _WIN32
// The descriptors that `ls -l /proc/self/fd` listed, but for the one it reads that folder through.
std::vector<std::string> listed_descriptors(const std::filesystem::path& listing)
{
    std::vector<std::string> descriptors;
    std::ifstream file(listing);
    for (std::string line; std::getline(file, line);) {
        // Each descriptor line of ls -l ends in "N -> target"; lines without the arrow, such as
        // the total line, are skipped.
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        auto head = line.substr(0, arrow);
        auto target = line.substr(arrow + 4);
        // The descriptor ls used to read the folder points at a /proc/.../fd path and is dropped;
        // for the rest the descriptor number is the last space-separated word before the arrow.
        if (!(target.starts_with("/proc/") && target.ends_with("/fd")))
            descriptors.push_back(head.substr(head.rfind(' ') + 1));
    }
    return descriptors;
}

// The system's opener, with an xdg-open that answers as a desktop's does: its failure (3 where no
// default browser or handler exists) is the command's answer. It, and any browser it starts, has the
// standard descriptors only, though this process holds one open that is not close-on-exec.
TEST(OpenExternalUrl, TheSystemOpenersFailureIsTheAnswer)
{
    struct Case {
        const char* script;
        const char* rejection; // nullptr: resolved
        bool lists_descriptors;
    };
    // Exit status 3 and 4 and a kill by signal each map to their own rejection text. The last case
    // replaces the script with ls, whose listing shows the descriptors the opener's child
    // inherited; only 0, 1 and 2 may appear.
    const Case cases[] = {
        { "exit 0", nullptr, false },
        { "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
            "xdg-open could not open the address: a required tool could not be found (exit status 3)", false },
        { "exit 4", "xdg-open could not open the address: the action failed (exit status 4)", false },
        { "kill -KILL $$", "xdg-open could not open the address: it was ended by signal 9", false },
        { "exec ls -l /proc/self/fd > \"$(dirname \"$0\")/descriptors\"", nullptr, true },
    };
    // Opened without O_CLOEXEC, so a child would inherit it unless open_url closes it; it must be
    // 3 or above to be told apart from the standard descriptors.
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    for (const auto& c : cases) {
        // The script writes through dirname "$0", so the descriptors file lands in the folder that
        // stand_in / "descriptors" names.
        velkor::testing::StandInXdgOpen stand_in(c.script);
        CommandContext context;
        context.open_url = [](const std::string& url) { return platform::open_url(url); };
        auto outcome = call(context, "open_external_url", R"({"url":"https://example.test/desktop/app"})");
        EXPECT_EQ(outcome.kind, c.rejection ? DispatchOutcome::Kind::Rejected : DispatchOutcome::Kind::Resolved)
            << c.script;
        EXPECT_EQ(outcome.text, c.rejection ? c.rejection : "null") << c.script;
        if (c.lists_descriptors) {
            EXPECT_EQ(listed_descriptors(stand_in / "descriptors"), (std::vector<std::string> { "0", "1", "2" }));
        }
    }
    // Closed only after every case, so it was open during each launch.
    close(inherited);
}

// Where xdg-open runs the browser itself until it ends, it has taken the address once it is still
// running after the wait; what it answers later is not waited for.
TEST(OpenExternalUrl, AnOpenerStillRunningAfterTheWaitHasTakenTheAddress)
{
    // The script blocks opening the pipe until a writer appears, then exits 4, a failure that
    // arrives only after open_url has stopped waiting.
    velkor::testing::StandInXdgOpen stand_in("read line < \"$(dirname \"$0\")/browser-closes\"; exit 4");
    const auto closes = stand_in / "browser-closes";
    // The pipe has to exist before open_url runs, or the script's redirect would create a plain
    // file and not block.
    ASSERT_EQ(mkfifo(closes.c_str(), 0600), 0);
    // With a 200 ms wait, a script still running at the deadline counts as having taken the
    // address, even though it later exits 4.
    EXPECT_TRUE(platform::open_url("https://example.test/desktop/app", std::chrono::milliseconds(200)).ok());
    // Lets the stand-in end: its open of the pipe is waiting for a writer.
    int writer = open(closes.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // Closing the writer gives the script's read end of file, so it exits and leaves no process
    // blocked after the test.
    close(writer);
}

#endif

namespace {

// A segment in object form with snake_case keys; used both to fill the queue and as a payload that
// must resolve.
constexpr const char* kSegment = R"({"local_uuid":"s-1","session_id":"sess","contract_id":7,
    "started_at":"2026-01-05T09:00:00.000Z","ended_at":"2026-01-05T09:10:00.000Z","duration_seconds":600,
    "keyboard_count":10,"mouse_count":20,"active_percent":50,"idle_seconds":300,"is_manual":false,
    "is_low_activity":false})";

// A context with a real queue in a temporary data folder and a monitor that is never started.
class DispatcherWithState : public ::testing::Test {
protected:
    // Members are built in declaration order, so the temporary folder exists before the queue is
    // opened inside it, and the context, and its queue, is destroyed before the folder is removed.
    DispatcherWithState()
    {
        m_context.app = AppHandle(m_dir.path() / "data");
        auto queue = open_queue(m_context.app);
        // A failed open is recorded as a test failure and leaves m_context.queue unset, so later
        // queue commands in that test are not meaningful.
        EXPECT_TRUE(queue.ok());
        if (queue)
            m_context.queue = queue.value();
        // Created but never started, so activity commands report its initial state.
        m_context.monitor = std::make_shared<ActivityMonitor>(ActivityMonitor::create());
        m_context.open_url = m_opener.function();
    }

    DispatchOutcome call(const std::string& name, const std::string& args_json)
    {
        return dispatch_command(name, nlohmann::json::parse(args_json), m_context);
    }

    velkor::testing::TempDir m_dir;
    RecordingOpener m_opener;
    CommandContext m_context;
};

} // namespace

TEST_F(DispatcherWithState, ArgumentKindsAndTheirFailureTexts)
{
    struct Case {
        const char* command;
        std::string args;
        const char* rejection; // nullptr: resolved
    };
    // Sixteen elements, one short of the seventeen that the segment record takes in array form, to
    // check the length message.
    const std::string segment_array_16
        = R"({"payload":["s",  "x", 1, "a", "b", 1, 1, 1, 1, 1, true, false, null, null, null, null]})";
    // Integer arguments accept only integers in i64 range: floats fail even when whole (6e1
    // reports as 60.0), strings fail, and values above the i64 maximum report "invalid value". A
    // null for an optional argument counts as absent, while a null for a required one is a type
    // error. A missing kind is reported before the other missing keys, key names are
    // case-sensitive, an empty localUuid is accepted, and unknown keys are ignored.
    const Case cases[] = {
        { "queue_cleanup", "{}", nullptr },
        { "queue_cleanup", R"({"retentionMinutes":null})", nullptr },
        { "queue_cleanup", R"({"retentionMinutes":0})", nullptr },
        { "queue_cleanup", R"({"retentionMinutes":-5})", nullptr },
        { "queue_cleanup", R"({"retentionMinutes":9223372036854775807})", nullptr },
        { "queue_cleanup", R"({"retentionMinutes":1.5})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid type: floating point `1.5`, expected "
            "i64" },
        { "queue_cleanup", R"({"retentionMinutes":60.0})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid type: floating point `60.0`, "
            "expected i64" },
        { "queue_cleanup", R"({"retentionMinutes":6e1})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid type: floating point `60.0`, "
            "expected i64" },
        { "queue_cleanup", R"({"retentionMinutes":"60"})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid type: string \"60\", expected i64" },
        { "queue_cleanup", R"({"retentionMinutes":9223372036854775808})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid value: integer "
            "`9223372036854775808`, expected i64" },
        { "queue_cleanup", R"({"retentionMinutes":18446744073709551615})",
            "invalid args `retentionMinutes` for command `queue_cleanup`: invalid value: integer "
            "`18446744073709551615`, expected i64" },
        { "queue_mark_attempt", R"({"kind":"segment","localUuid":"s-1"})",
            "invalid args `dead` for command `queue_mark_attempt`: command queue_mark_attempt missing required key "
            "dead" },
        { "queue_mark_attempt", "{}",
            "invalid args `kind` for command `queue_mark_attempt`: command queue_mark_attempt missing required key "
            "kind" },
        { "queue_mark_attempt", R"({"localUuid":"s-1"})",
            "invalid args `kind` for command `queue_mark_attempt`: command queue_mark_attempt missing required key "
            "kind" },
        { "queue_mark_attempt", R"({"kind":"segment","localUuid":"s-1","dead":1})",
            "invalid args `dead` for command `queue_mark_attempt`: invalid type: integer `1`, expected a boolean" },
        { "queue_mark_attempt", R"({"kind":"segment","localUuid":"s-1","dead":"true"})",
            "invalid args `dead` for command `queue_mark_attempt`: invalid type: string \"true\", expected a boolean" },
        { "queue_mark_attempt", R"({"kind":"segment","localUuid":"s-1","dead":null})",
            "invalid args `dead` for command `queue_mark_attempt`: invalid type: null, expected a boolean" },
        { "queue_mark_attempt", R"({"kind":"segment","localuuid":"s-1","dead":false})",
            "invalid args `localUuid` for command `queue_mark_attempt`: command queue_mark_attempt missing required "
            "key localUuid" },
        { "queue_mark_uploaded", R"({"kind":null,"localUuid":"s-1"})",
            "invalid args `kind` for command `queue_mark_uploaded`: invalid type: null, expected a string" },
        { "queue_mark_uploaded", R"({"kind":"segment","localUuid":""})", nullptr },
        { "delete_capture", "{}",
            "invalid args `path` for command `delete_capture`: command delete_capture missing required key path" },
        { "read_capture_file", R"({"path":5})",
            "invalid args `path` for command `read_capture_file`: invalid type: integer `5`, expected a string" },
        { "capture_screenshot", R"({"captureAll":"true"})",
            "invalid args `captureAll` for command `capture_screenshot`: invalid type: string \"true\", expected a "
            "boolean" },
        { "activity_snapshot", R"({"reset":1})",
            "invalid args `reset` for command `activity_snapshot`: invalid type: integer `1`, expected a boolean" },
        { "activity_snapshot", R"({"reset":null})", nullptr },
        { "screen_permission", R"({"anything":[1,2]})", nullptr },
        { "queue_enqueue_segment", "{}",
            "invalid args `payload` for command `queue_enqueue_segment`: command queue_enqueue_segment missing "
            "required key payload" },
        { "queue_enqueue_segment", R"({"payload":"s-1"})",
            "invalid args `payload` for command `queue_enqueue_segment`: invalid type: string \"s-1\", expected struct "
            "EnqueueSegmentInput" },
        { "queue_enqueue_segment", R"({"payload":null})",
            "invalid args `payload` for command `queue_enqueue_segment`: invalid type: null, expected struct "
            "EnqueueSegmentInput" },
        { "queue_enqueue_segment", segment_array_16,
            "invalid args `payload` for command `queue_enqueue_segment`: invalid length 16, expected struct "
            "EnqueueSegmentInput with 17 elements" },
        { "queue_enqueue_segment", std::string(R"({"payload":)") + kSegment + "}", nullptr },
        { "queue_enqueue_screenshot", R"({"payload":[]})",
            "invalid args `payload` for command `queue_enqueue_screenshot`: invalid length 0, expected struct "
            "EnqueueScreenshotInput with 12 elements" },
        { "begin_oauth_flow", R"({"payload":5})",
            "invalid args `payload` for command `begin_oauth_flow`: invalid type: integer `5`, expected struct "
            "BeginOAuthFlowPayload" },
        { "open_external_url", R"({"url":null})",
            "invalid args `url` for command `open_external_url`: invalid type: null, expected a string" },
    };
    for (const auto& c : cases) {
        auto outcome = call(c.command, c.args);
        if (c.rejection) {
            EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Rejected) << c.command << " " << c.args;
            EXPECT_EQ(outcome.text, c.rejection) << c.command << " " << c.args;
        } else {
            // On an unexpected rejection the rejection text is printed, which names the argument
            // that failed.
            EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Resolved)
                << c.command << " " << c.args << ": " << outcome.text;
        }
    }
}

TEST_F(DispatcherWithState, ResultsAreJsonOfTheBodies)
{
#ifdef _WIN32
    // screen_permission answers granted together with the name of the build's platform.
    EXPECT_EQ(call("screen_permission", "{}").text, R"({"granted":true,"platform":"windows"})");
#else
    EXPECT_EQ(call("screen_permission", "{}").text, R"({"granted":true,"platform":"linux"})");
#endif

    auto activity_text = call("activity_snapshot", "{}").text;
    std::size_t previous = 0;
    // Each key must appear at or after the one before, so the order in which the snapshot is
    // serialised is checked, not only the presence of its keys.
    for (const char* key : { "supported", "permission_required", "keyboard_count", "mouse_count", "idle_seconds",
             "active_percent", "duration_ms", "last_error" }) {
        auto at = activity_text.find(std::string("\"") + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, previous) << key;
        previous = at;
    }
    EXPECT_EQ(nlohmann::json::parse(activity_text)["supported"], true); // never started: nothing failed yet

    ASSERT_EQ(call("queue_enqueue_segment", std::string(R"({"payload":)") + kSegment + "}").text, "null");
    // Array form fills fields by position in kSegment's key order, so the eleventh element (true)
    // is is_manual and the thirteenth is memo.
    auto array_form = R"({"payload":["s-2","sess",7,"a","b",60,1,2,3,4,true,false,"memo",null,null,null,null]})";
    ASSERT_EQ(call("queue_enqueue_segment", array_form).kind, DispatchOutcome::Kind::Resolved);
    // One recorded attempt on s-1 should raise its attempts count from 0 to 1.
    ASSERT_EQ(call("queue_mark_attempt", R"({"kind":"segment","localUuid":"s-1","dead":false})").text, "null");

    auto snapshot = nlohmann::json::parse(call("queue_snapshot", "{}").text);
    // Segments come back in the order they were enqueued, s-1 before s-2.
    ASSERT_EQ(snapshot["segments"].size(), 2u);
    EXPECT_EQ(snapshot["segments"][0]["local_uuid"], "s-1");
    EXPECT_EQ(snapshot["segments"][0]["attempts"], 1);
    EXPECT_EQ(snapshot["segments"][1]["memo"], "memo");
    EXPECT_EQ(snapshot["segments"][1]["is_manual"], true);
    EXPECT_TRUE(snapshot["screenshots"].empty());

    // A path outside the captures folder never reaches the file system: not even the queue beside it.
    const std::string queue_db = nlohmann::json((m_dir.path() / "data" / "queue.db").string()).dump();
    for (const std::string& args : { std::string(R"({"path":"/etc/passwd"})"), R"({"path":)" + queue_db + "}" }) {
        for (const char* name : { "read_capture_file", "delete_capture" }) {
            auto refused = call(name, args);
            EXPECT_EQ(refused.kind, DispatchOutcome::Kind::Rejected) << name << args;
            EXPECT_EQ(refused.text, "capture not supported: attempted to access path outside app data dir");
        }
    }
    // Both segments are still there after the refused deletes, so the queue file beside the
    // captures folder was not touched.
    EXPECT_EQ(nlohmann::json::parse(call("queue_snapshot", "{}").text)["segments"].size(), 2u);
}

TEST_F(DispatcherWithState, DeleteCaptureKeepsAFileThatAWaitingRowNames)
{
    struct Case {
        const char* status; // of the row that names the file; nullptr: no row
        bool kept;
    };
    // A file is kept only while a row naming it is pending or dead; with no row or an uploaded row
    // it is removed. The command resolves with null either way.
    const Case cases[] = { { nullptr, false }, { "pending", true }, { "dead", true }, { "uploaded", false } };
    auto captures = m_dir.path() / "data" / "captures";
    std::filesystem::create_directories(captures);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status ? c.status : "no row");
        // n is incremented here, so the first file is capture-ab-0 while its row's local_uuid uses
        // the new value, shot-1; each case gets a distinct file and row.
        auto file = captures / ("capture-ab-" + std::to_string(n++) + ".bin");
        std::ofstream(file) << "sealed";
        const std::string path = nlohmann::json(file.string()).dump();
        if (c.status) {
            // The payload sets the row's status directly, so each status can be tried without
            // driving an upload.
            auto row = R"({"payload":{"local_uuid":"shot-)" + std::to_string(n) + R"(","contract_id":7,)"
                + R"("segment_local_uuid":"seg","captured_at":"t","monitor_index":0,"width":1,"height":1,)"
                + R"("sha256":"ab","file_path":)" + path + R"(,"status":")" + c.status + R"("}})";
            // The row must be enqueued before delete_capture runs, because the decision to keep
            // the file depends on it.
            ASSERT_EQ(call("queue_enqueue_screenshot", row).text, "null");
        }
        auto answer = call("delete_capture", R"({"path":)" + path + "}");
        EXPECT_EQ(answer.kind, DispatchOutcome::Kind::Resolved);
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(std::filesystem::exists(file), c.kept);
    }
}

// The queue's cleanup also sweeps the partial files that captures cut short left behind.
TEST_F(DispatcherWithState, QueueCleanupSweepsOldPartialCaptures)
{
    const std::filesystem::path captures = m_dir.path() / "data" / "captures";
    std::filesystem::create_directories(captures);
    std::ofstream(captures / ".capture-0123456789abcdef.part") << "cut short";
    std::ofstream(captures / ".capture-fedcba9876543210.part") << "being written";
    // Only the first partial file is backdated, by two hours; the fresh one stands for a capture
    // still being written and must survive the sweep.
    std::filesystem::last_write_time(captures / ".capture-0123456789abcdef.part",
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

    EXPECT_EQ(call("queue_cleanup", "{}").text, "null");
    EXPECT_FALSE(std::filesystem::exists(captures / ".capture-0123456789abcdef.part"));
    EXPECT_TRUE(std::filesystem::exists(captures / ".capture-fedcba9876543210.part"));
}
