#include "core/commands.h"

#include "activity/activity.h"
#include "capture/capture.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "queue/queue.h"
#include "signin/signin.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velkor {

namespace {

using Json = nlohmann::json;

// Reading one argument of one command; failures carry the framework's composed texts.
class Arguments {
public:
    Arguments(const Json& args, std::string_view command)
        : m_args(args)
        , m_command(command)
    {
    }

    Result<std::string> text(std::string_view key) const
    {
        const Json* value = find(key);
        if (!value)
            return fail(missing(key));
        return wrap(key, json_read::read_string(*value));
    }

    Result<bool> required_flag(std::string_view key) const
    {
        const Json* value = find(key);
        if (!value)
            return fail(missing(key));
        return wrap(key, json_read::read_bool(*value));
    }

    Result<bool> optional_flag(std::string_view key) const
    {
        const Json* value = find(key);
        if (!value || value->is_null())
            return false;
        return wrap(key, json_read::read_bool(*value));
    }

    Result<std::int64_t> optional_integer(std::string_view key, std::int64_t fallback) const
    {
        const Json* value = find(key);
        if (!value || value->is_null())
            return fallback;
        return wrap(key, json_read::read_i64(*value));
    }

    template<typename R, std::size_t N>
    Result<R> record(std::string_view key, const json_read::RecordSpec<R, N>& spec) const
    {
        const Json* value = find(key);
        if (!value)
            return fail(missing(key));
        return wrap(key, json_read::read_record(*value, spec));
    }

private:
    const Json* find(std::string_view key) const
    {
        if (!m_args.is_object())
            return nullptr;
        auto it = m_args.find(key);
        return it == m_args.end() ? nullptr : &*it;
    }

    std::string error_text(std::string_view key, std::string_view description) const
    {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command)
            + "`: " + std::string(description);
    }

    std::string missing(std::string_view key) const
    {
        return error_text(key, "command " + std::string(m_command) + " missing required key " + std::string(key));
    }

    template<typename T>
    Result<T> wrap(std::string_view key, Result<T> read) const
    {
        if (!read)
            return fail(error_text(key, read.error()));
        return read;
    }

    const Json& m_args;
    std::string_view m_command;
};

DispatchOutcome resolved(std::string json_text)
{
    return { DispatchOutcome::Kind::Resolved, std::move(json_text) };
}

DispatchOutcome rejected(std::string text)
{
    return { DispatchOutcome::Kind::Rejected, std::move(text) };
}

template<typename T>
DispatchOutcome rejected_by(const Result<T>& read)
{
    return rejected(read.error());
}

template<typename T, typename E>
DispatchOutcome answer_null(const Result<T, E>& result)
{
    if (!result)
        return rejected(result.error().display_text());
    return resolved("null");
}

DispatchOutcome run_queue_snapshot(const Arguments&, CommandContext& context)
{
    auto snapshot = context.queue->snapshot();
    if (!snapshot)
        return rejected(snapshot.error().display_text());
    JsonWriter out;
    write_queue_snapshot(out, snapshot.value());
    return resolved(out.take());
}

DispatchOutcome run_queue_enqueue_segment(const Arguments& args, CommandContext& context)
{
    auto payload = args.record("payload", kEnqueueSegmentInputSpec);
    if (!payload)
        return rejected_by(payload);
    return answer_null(context.queue->enqueue_segment(payload.value()));
}

DispatchOutcome run_queue_enqueue_screenshot(const Arguments& args, CommandContext& context)
{
    auto payload = args.record("payload", kEnqueueScreenshotInputSpec);
    if (!payload)
        return rejected_by(payload);
    return answer_null(context.queue->enqueue_screenshot(payload.value()));
}

DispatchOutcome run_queue_mark_uploaded(const Arguments& args, CommandContext& context)
{
    auto kind = args.text("kind");
    if (!kind)
        return rejected_by(kind);
    auto local_uuid = args.text("localUuid");
    if (!local_uuid)
        return rejected_by(local_uuid);
    return answer_null(context.queue->mark_uploaded(kind.value(), local_uuid.value()));
}

DispatchOutcome run_queue_mark_attempt(const Arguments& args, CommandContext& context)
{
    auto kind = args.text("kind");
    if (!kind)
        return rejected_by(kind);
    auto local_uuid = args.text("localUuid");
    if (!local_uuid)
        return rejected_by(local_uuid);
    auto dead = args.required_flag("dead");
    if (!dead)
        return rejected_by(dead);
    return answer_null(context.queue->mark_attempt(kind.value(), local_uuid.value(), dead.value()));
}

DispatchOutcome run_queue_cleanup(const Arguments& args, CommandContext& context)
{
    auto retention = args.optional_integer("retentionMinutes", DEFAULT_RETENTION_MINUTES);
    if (!retention)
        return rejected_by(retention);
    sweep_partial_captures(context.app);
    return answer_null(context.queue->cleanup(retention.value()));
}

DispatchOutcome run_screen_permission(const Arguments&, CommandContext&)
{
    return resolved(screen_permission_json(screen_permission()));
}

DispatchOutcome run_capture_screenshot(const Arguments& args, CommandContext& context)
{
    auto capture_all = args.optional_flag("captureAll");
    if (!capture_all)
        return rejected_by(capture_all);
    auto result = capture_screenshot(context.app, capture_all.value());
    if (!result)
        return rejected(result.error().display_text());
    return resolved(capture_result_json(result.value()));
}

DispatchOutcome run_read_capture_file(const Arguments& args, CommandContext& context)
{
    auto path = args.text("path");
    if (!path)
        return rejected_by(path);
    auto png = read_capture_file(context.app, path.value());
    if (!png)
        return rejected(png.error().display_text());
    return resolved(capture_bytes_json(png.value()));
}

DispatchOutcome run_delete_capture(const Arguments& args, CommandContext& context)
{
    auto path = args.text("path");
    if (!path)
        return rejected_by(path);
    // Under the queue's lock, so that no row naming the file is stored or marked in between.
    Result<void, CaptureError> deleted;
    auto checked
        = context.queue->unless_file_named(path.value(), [&] { deleted = delete_capture(path.value(), context.app); });
    if (!checked)
        return rejected(checked.error().display_text());
    return answer_null(deleted);
}

DispatchOutcome run_open_external_url(const Arguments& args, CommandContext& context)
{
    auto url = args.text("url");
    if (!url)
        return rejected_by(url);
    if (auto opened = open_external_url(context.open_url, url.value()); !opened)
        return rejected(opened.error());
    return resolved("null");
}

DispatchOutcome run_activity_snapshot(const Arguments& args, CommandContext& context)
{
    auto reset = args.optional_flag("reset");
    if (!reset)
        return rejected_by(reset);
    JsonWriter out;
    write_activity_snapshot(out, context.monitor->snapshot(reset.value()));
    return resolved(out.take());
}

DispatchOutcome run_begin_oauth_flow(const Arguments& args, CommandContext& context)
{
    auto payload = args.record("payload", kBeginOAuthFlowPayloadSpec);
    if (!payload)
        return rejected_by(payload);
    auto result = begin_oauth_flow(payload.value(), context.open_url);
    if (!result)
        return rejected(result.error());
    return resolved(write_oauth_callback_result(result.value()));
}

using Handler = DispatchOutcome (*)(const Arguments&, CommandContext&);

struct Command {
    std::string_view name;
    Handler run;
};

constexpr std::array kCommands {
    Command { "open_external_url", run_open_external_url },
    Command { "begin_oauth_flow", run_begin_oauth_flow },
    Command { "capture_screenshot", run_capture_screenshot },
    Command { "read_capture_file", run_read_capture_file },
    Command { "delete_capture", run_delete_capture },
    Command { "activity_snapshot", run_activity_snapshot },
    Command { "screen_permission", run_screen_permission },
    Command { "queue_snapshot", run_queue_snapshot },
    Command { "queue_enqueue_segment", run_queue_enqueue_segment },
    Command { "queue_enqueue_screenshot", run_queue_enqueue_screenshot },
    Command { "queue_mark_uploaded", run_queue_mark_uploaded },
    Command { "queue_mark_attempt", run_queue_mark_attempt },
    Command { "queue_cleanup", run_queue_cleanup },
};

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

DispatchOutcome dispatch_command(std::string_view name, const nlohmann::json& args, CommandContext& context)
{
    for (const auto& command : kCommands) {
        if (command.name == name)
            return command.run(Arguments(args, command.name), context);
    }
    return { DispatchOutcome::Kind::NotFound, {} };
}

std::string command_not_found_text(std::string_view name)
{
    return "Command " + std::string(name) + " not found";
}

Result<void> open_external_url(const OpenUrl& open_url, const std::string& url)
{
    auto colon = url.find(':');
    std::string scheme
        = colon == std::string::npos ? std::string() : lower_ascii(std::string_view(url).substr(0, colon));
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return fail(std::string("refused to open the address: only http, https and mailto addresses are opened"));
    if (!open_url)
        return fail(std::string("no opener is available"));
    return open_url(url);
}

} // namespace velkor
