#include "shell/start_up.h"

#include "platform/thread.h"
#include "shell/plugins/plugins.h"
#include "shell/setup.h"
#include "shell/termination.h"

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace velkor::shell {

namespace {

[[noreturn]] void end_process(int status)
{
    std::fflush(nullptr);
    // Other threads (the activity listener, a command waiting for the browser) are not waited for.
    std::_Exit(status);
}

// Every way out ends here: the windows and the profile go and the queue closes; the browser engine shuts
// down with the application object, and only then has it written local storage (the session) to disk.
// A program started by a restart waits for this process to end.
[[noreturn]] void finish(App& app, int status)
{
    app.tear_down();
    delete QCoreApplication::instance();
    end_process(status);
}

[[noreturn]] void fail_start_up(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    end_process(101);
}

constexpr const char* kBuildFailure = "error while running Velkor Tracker: ";

// Qt aborts the process when no windowing system can be reached (no display): its fatal message is
// the build's failure instead, reported with what the platform plugins said before it.
QtMessageHandler g_earlier_handler = nullptr;
QString* g_platform_messages = nullptr;

void on_build_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        QString reason = g_platform_messages && !g_platform_messages->isEmpty()
            ? *g_platform_messages
            : message.section(QLatin1Char('\n'), 0, 0);
        fail_start_up(kBuildFailure + ("the windowing system could not be started: " + reason).toStdString());
    }
    if (g_platform_messages && context.category && QByteArray(context.category).startsWith("qt.qpa")) {
        if (!g_platform_messages->isEmpty())
            g_platform_messages->append(QStringLiteral("; "));
        g_platform_messages->append(message.trimmed());
    }
    if (g_earlier_handler)
        g_earlier_handler(type, context, message);
}

// Builds the application with Qt's fatal messages turned into a start-up failure.
Result<std::unique_ptr<App>> build_reporting_fatal_messages(AppBuilder builder, AppContext context)
{
    QString platform_messages;
    g_platform_messages = &platform_messages;
    g_earlier_handler = qInstallMessageHandler(on_build_message);
    auto app = std::move(builder).build(std::move(context));
    qInstallMessageHandler(g_earlier_handler);
    g_earlier_handler = nullptr;
    g_platform_messages = nullptr;
    return app;
}

} // namespace

AppBuilder program_builder()
{
    AppBuilder builder;
    builder.plugin(make_store_plugin())
        .plugin(make_notification_plugin())
        .plugin(make_process_plugin())
        .plugin(make_updater_plugin());
    builder.setup(setup_app).invoke_handler(dispatch_command);
    return builder;
}

void run_program(AppBuilder builder, ContextBuilder make_context)
{
    std::optional<AppContext> context;
    std::string context_failure;
    auto spawned = platform::run_on_thread_and_join("build-context", kContextThreadStack, [&] {
        try {
            context.emplace(make_context());
        } catch (const std::exception& error) {
            context_failure = error.what();
        } catch (...) {
            context_failure = "unknown failure";
        }
    });
    if (!spawned)
        fail_start_up("unable to create thread with 8MiB stack: " + spawned.error());
    if (!context) {
        fail_start_up("the generated context failed during its creation: " + context_failure);
    }

    auto app = build_reporting_fatal_messages(std::move(builder), std::move(*context));
    if (!app)
        fail_start_up(kBuildFailure + app.error());
    App& application = **app;
    // A signal ends the loop as closing the last window does; the end of a Windows session and a lost
    // display cannot wait for the loop.
    watch_termination(
        [&application] { application.exit(0); }, [&application](int status) { finish(application, status); });
    finish(application, application.run());
}

} // namespace velkor::shell
