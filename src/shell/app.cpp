/*
 * Builds and runs the desktop shell. AppBuilder::build creates the single QApplication, the
 * private data folder, the browser profile with its internal-scheme handler, the answer relay and
 * the command thread, and hands back an App. App::run queues start on the event loop. start runs
 * plugin start hooks, creates the configured windows and runs the setup step; the loop then runs
 * until exit or restart. Page calls arrive either as plugin operations, run on the GUI thread
 * after a permission check, or as commands posted to the command thread, and both answer through
 * the relay. tear_down shuts the relay down, deletes windows and then the profile, and closes the
 * queue.
 */
#include "shell/app.h"

#include "base/permissions.h"
#include "base/utf8.h"
#include "platform/data_dir.h"
#include "platform/opener.h"
#include "platform/restart_lock.h"
#include "queue/queue.h"
#include "shell/answer_relay.h"
#include "shell/browser_profile.h"
#include "shell/compositing.h"
#include "shell/internal_origin.h"
#include "shell/plugins/plugins.h"
#include "shell/tray.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTimer>
#include <QWebEngineProfile>

#ifdef Q_OS_LINUX
#include "platform/linux/spawn.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace velkor::shell {

namespace {

constexpr std::string_view kOperationPrefix = "plugin:";
// A new program waits no longer than this for the one that restarted it; ending takes about a second.
constexpr std::chrono::seconds kRestartHandoverLimit { 30 };

int logical_pixels(double value)
{
    // Rounds to the nearest integer, with halves away from zero. For example, 99.5 gives 100 and
    // -0.5 gives -1.
    return static_cast<int>(std::lround(value));
}

std::optional<int> logical_pixels(const std::optional<double>& value)
{
    // An unset bound stays unset instead of becoming zero.
    if (!value)
        return std::nullopt;
    return logical_pixels(*value);
}

WindowOptions options_from_config(const WindowConfig& config)
{
    WindowOptions options;
    options.label = config.label;
    // The configured URL goes through internal_url, and every size below is rounded by
    // logical_pixels.
    options.url = internal_url(QString::fromStdString(config.url));
    options.title = QString::fromStdString(config.title);
    options.width = logical_pixels(config.width);
    options.height = logical_pixels(config.height);
    options.min_width = logical_pixels(config.min_width);
    options.min_height = logical_pixels(config.min_height);
    options.max_width = logical_pixels(config.max_width);
    options.max_height = logical_pixels(config.max_height);
    options.resizable = config.resizable;
    options.decorations = config.decorations;
    options.focus = config.focus;
    options.center = config.center;
    options.visible = config.visible;
    return options;
}

// The application object exists once per process and lives as long as it: the browser engine cannot be
// started a second time. Arguments never reach it, so nothing on the command line changes the program.
void ensure_application_object()
{
    // A later call finds the existing application and returns. register_internal_scheme and
    // choose_compositing therefore run only once, and before the QApplication is made.
    if (QCoreApplication::instance())
        return;
    register_internal_scheme();
    choose_compositing();
    // These are static because QApplication keeps references to argc and argv for as long as it
    // exists.
    static int argc = 1;
    static char name[] = "velkor-tracker";
    static char* argv[] = { name, nullptr };
    auto* application = new QApplication(argc, argv);
    // Closing the last window ends the event loop, and run then tears down.
    application->setQuitOnLastWindowClosed(true);
}

// Starts `program` on its own, without arguments. The engine's descriptors (its DevTools socket among them)
// must not live on in the new program, which would find them taken: on Linux every descriptor past the
// standard three is closed in the child, and a failed exec is this call's failure.
Result<void> start_detached(const std::filesystem::path& program)
{
#ifdef Q_OS_LINUX
    auto started = platform::posix::spawn_with_standard_descriptors({ program.string() });
    if (!started)
        return fail(std::move(started).error());
    return {};
#else
    // On other platforms QProcess starts the program with no arguments, and its error string is
    // the failure text.
    QProcess process;
    process.setProgram(QString::fromStdU16String(program.u16string()));
    if (!process.startDetached())
        return fail(process.errorString().toStdString());
    return {};
#endif
}

} // namespace

std::string SetupError::report() const
{
    // Fatal errors pass through unchanged. Any other kind gets the setup-hook prefix.
    if (kind == Kind::Fatal)
        return text;
    return "Failed to setup app: error encountered during setup hook: " + text;
}

App::~App()
{
    // tear_down is a no-op if run already did it. Either way the queue is closed before the
    // command thread is destroyed, and the GUI context object goes last.
    tear_down();
    m_command_thread.reset();
    m_gui_context.reset();
}

int App::run()
{
    // A zero-delay timer runs start once the loop is running. It is tied to m_gui_context, so it
    // is dropped if that object is gone. On failure the report goes to stderr and the loop exits
    // with status 101.
    QTimer::singleShot(0, m_gui_context.get(), [this] {
        if (auto started = start(); !started) {
            std::fprintf(stderr, "%s\n", started.error().report().c_str());
            std::fflush(stderr);
            QCoreApplication::exit(101);
        }
    });
    const int status = QCoreApplication::exec();
    // Tearing down here, after the loop returns, deletes windows and the profile while the
    // QApplication still exists.
    tear_down();
    return status;
}

Result<void, SetupError> App::start()
{
    // A second call returns success without running hooks or creating windows again.
    if (m_started)
        return {};
    m_started = true;
    // The order is plugin start hooks, then windows marked create, then setup. A window that
    // cannot be created stops the rest, and setup, with a fatal SetupError.
    for (const Plugin& plugin : m_plugins) {
        if (plugin.start)
            plugin.start(*this);
    }
    for (const WindowConfig& config : m_context.config.windows) {
        if (!config.create)
            continue;
        if (auto created = create_window(options_from_config(config)); !created)
            return fail(SetupError::fatal(std::move(created).error()));
    }
    if (m_setup)
        return m_setup(*this);
    return {};
}

void App::exit(int status)
{
    QCoreApplication::exit(status);
}

Result<void> App::restart()
{
    // Once a restart is under way, later calls succeed without doing anything.
    if (m_restart_requested)
        return {};
    // The lock is taken before the new program starts. build in that program waits on this same
    // file, so it holds off while this one is still ending. Only after a successful start is the
    // lock kept in m_restart_lock, for the App's lifetime.
    auto lock = platform::take_restart_lock(restart_lock_file(m_data_dir));
    if (!lock)
        return fail("cannot restart: " + lock.error());
    if (auto started = start_detached(m_program_file); !started)
        return fail("cannot restart: the program " + path_to_utf8(m_program_file)
            + " could not be started: " + started.error());
    m_restart_lock = std::move(lock).value();
    m_restart_requested = true;
    QCoreApplication::exit(0);
    return {};
}

std::int64_t App::add_resource(const CallAddress& owner, std::function<void()> close)
{
    // Each call takes the next id from a counter.
    const std::int64_t rid = m_next_resource++;
    m_resources.emplace(rid, Resource { owner, std::move(close) });
    return rid;
}

bool App::close_resource(std::int64_t rid, const CallAddress& caller)
{
    // Only the owner's bridge and document may close a resource. An unknown id or a different
    // caller returns false and leaves the entry in place.
    auto found = m_resources.find(rid);
    if (found == m_resources.end() || found->second.owner.bridge_id != caller.bridge_id
        || found->second.owner.document != caller.document)
        return false;
    // The entry is erased before close runs, so a close that comes back for the same id finds
    // nothing.
    auto close = std::move(found->second.close);
    m_resources.erase(found);
    close();
    return true;
}

void App::document_calls(std::uint64_t bridge_id, const QString& document)
{
    // Closes resources held by this bridge's other documents, and keeps those of the given
    // document.
    close_resources_where(
        [&](const CallAddress& owner) { return owner.bridge_id == bridge_id && owner.document != document; });
}

void App::close_resources_of(std::uint64_t bridge_id)
{
    close_resources_where([&](const CallAddress& owner) { return owner.bridge_id == bridge_id; });
}

// The matching closers are gathered first and run after the loop. This way a closer that changes
// m_resources cannot invalidate the iteration.
void App::close_resources_where(const std::function<bool(const CallAddress&)>& match)
{
    std::vector<std::function<void()>> closing;
    for (auto entry = m_resources.begin(); entry != m_resources.end();) {
        if (match(entry->second.owner)) {
            closing.push_back(std::move(entry->second.close));
            entry = m_resources.erase(entry);
        } else {
            ++entry;
        }
    }
    for (auto& close : closing)
        close();
}

std::filesystem::path restart_lock_file(const std::filesystem::path& data_dir)
{
    return data_dir / "restart.lock";
}

Result<AppWindow*> App::create_window(const WindowOptions& options)
{
    // A label must be unused by both live windows and reservations. The App keeps the raw pointer,
    // and tear_down deletes whatever is still listed.
    if (find_window(options.label) || m_reserved_labels.contains(options.label))
        return fail("a window with label `" + options.label + "` already exists");
    auto* window = new AppWindow(*this, options);
    m_windows.emplace_back(options.label, window);
    return window;
}

AppWindow* App::find_window(std::string_view label) const
{
    for (const auto& [window_label, window] : m_windows) {
        if (window_label == label)
            return window;
    }
    return nullptr;
}

std::vector<std::string> App::window_labels() const
{
    std::vector<std::string> labels;
    for (const auto& entry : m_windows)
        labels.push_back(entry.first);
    return labels;
}

bool App::reserve_label(const std::string& label)
{
    // A reservation blocks create_window and other reservations for the label until release_label
    // drops it.
    if (find_window(label) || m_reserved_labels.contains(label))
        return false;
    m_reserved_labels.insert(label);
    return true;
}

void App::release_label(const std::string& label)
{
    m_reserved_labels.erase(label);
}

void App::forget_window(AppWindow* window)
{
    // Only removes the entry; the window itself is not deleted here.
    std::erase_if(m_windows, [window](const auto& entry) { return entry.second == window; });
}

std::vector<std::string> App::plugin_names() const
{
    std::vector<std::string> names;
    for (const Plugin& plugin : m_plugins)
        names.push_back(plugin.name);
    return names;
}

void App::keep_tray(std::unique_ptr<Tray> tray)
{
    m_tray = std::move(tray);
}

const Operation* App::find_operation(std::string_view module, std::string_view operation) const
{
    // Core modules are searched before plugins, and the first module with a matching name decides.
    // A plugin with a core module's name is never reached. A module lacking the operation gives
    // nullptr without looking further.
    for (const auto* modules : { &m_core_modules, &m_plugins }) {
        for (const Plugin& plugin : *modules) {
            if (plugin.name != module)
                continue;
            auto found = plugin.operations.find(operation);
            return found == plugin.operations.end() ? nullptr : &found->second;
        }
    }
    return nullptr;
}

void App::call_operation(
    std::string_view key, const std::string& window_label, nlohmann::json args, const CallAddress& address)
{
    Responder responder(m_relay, address);
    // The bridge only exists on the internal origin, and it refuses calls from anywhere else.
    if (!permissions::is_granted(key, window_label, true)) {
        responder.reject(permissions::refusal_text(key));
        return;
    }
    // The prefix's length is dropped and the rest is split at '|'. For example,
    // "plugin:dialog|open" gives module "dialog" and operation "open". A key with no '|' finds
    // nothing.
    std::string_view rest = key.substr(kOperationPrefix.size());
    const auto bar = rest.find('|');
    const Operation* operation
        = bar == std::string_view::npos ? nullptr : find_operation(rest.substr(0, bar), rest.substr(bar + 1));
    if (!operation) {
        responder.reject(command_not_found_text(key));
        return;
    }
    OperationCall call { *this, window_label, std::move(args), responder, m_relay, address };
    // A std::exception thrown by the operation becomes a rejection carrying its what() text.
    try {
        (*operation)(call);
    } catch (const std::exception& error) {
        responder.reject(error.what());
    }
}

void App::call_command(std::string name, nlohmann::json args, const CallAddress& address)
{
    // The completion captures its own copy of the relay pointer, so the relay lives as long as the
    // callback does. NotFound uses the same text as an unknown operation.
    m_command_thread->post(name, std::move(args), [relay = m_relay, address, name](DispatchOutcome outcome) {
        switch (outcome.kind) {
        case DispatchOutcome::Kind::NotFound:
            relay->answer(address, false, command_not_found_text(name));
            break;
        case DispatchOutcome::Kind::Resolved:
            relay->answer(address, true, std::move(outcome.text));
            break;
        case DispatchOutcome::Kind::Rejected:
            relay->answer(address, false, std::move(outcome.text));
            break;
        }
    });
}

void App::tear_down()
{
    // The flag makes this run once, and an App whose relay was never created skips it.
    if (m_torn_down || !m_relay)
        return;
    m_torn_down = true;
    // The relay is shut down first, so answers arriving later are dropped instead of reaching
    // bridges that are about to be deleted.
    m_relay->shut_down();
    m_tray.reset();
    // Windows are deleted from a moved-out list, so a forget_window call made while one is being
    // deleted finds m_windows already empty.
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& entry : windows)
        delete entry.second;
    // Windows closed earlier are still waiting for their deferred deletion; the profile must outlive
    // every page, and its deletion writes local storage out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_profile;
    m_profile = nullptr;
    // A command still running on the command thread finishes its queue operation first; later ones fail.
    if (m_command_context.queue)
        m_command_context.queue->close();
}

AppBuilder& AppBuilder::plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step)
{
    m_setup = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler)
{
    m_command_handler = std::move(handler);
    return *this;
}

std::vector<std::string> AppBuilder::plugin_names() const
{
    std::vector<std::string> names;
    for (const Plugin& plugin : m_plugins)
        names.push_back(plugin.name);
    return names;
}

Result<std::unique_ptr<App>> AppBuilder::build(AppContext context)
{
    ensure_application_object();
    // The engine keeps a few files of its own under the application's name: inside the data folder too.
    QCoreApplication::setApplicationName(QString::fromStdString(context.config.identifier));

    // The credential store's round trip overlaps the engine's start; the first window waits for it.
    auto session_key = std::async(std::launch::async, open_session_key, context.config.identifier).share();

    // Every failure return from here on waits for the session-key task, because the last future
    // obtained from std::async blocks in its destructor until the task ends.
    auto data_dir = platform::app_data_dir(context.config.identifier);
    if (!data_dir)
        return fail(std::move(data_dir).error());
    // The data folder is created private before the restart wait and the profile that lives in it.
    if (auto made = make_private_folder(*data_dir); !made)
        return fail(std::move(made).error());
    // After a restart, the program that started this one may still be writing out the profile.
    platform::wait_for_restart_lock(restart_lock_file(*data_dir), kRestartHandoverLimit);

    // The web channel's client script is read from Qt's resources and kept whole in
    // m_web_channel_library.
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!library.open(QIODevice::ReadOnly))
        return fail(std::string("the web channel's client script is missing"));

    std::unique_ptr<App> app(new App());
    app->m_context = std::move(context);
    app->m_data_dir = std::move(data_dir).value();
    // Taken before the loop runs: an update may replace the program file, after which the running
    // program's own link names a deleted file.
    app->m_program_file = std::filesystem::path(QCoreApplication::applicationFilePath().toStdU16String());
    app->m_plugins = std::move(m_plugins);
    app->m_core_modules.push_back(make_window_module());
    app->m_core_modules.push_back(make_webview_module());
    app->m_core_modules.push_back(make_resources_module());
    app->m_setup = std::move(m_setup);
    // Without a handler set on the builder, commands go to dispatch_command.
    app->m_command_handler = m_command_handler ? std::move(m_command_handler) : CommandHandler(dispatch_command);
    app->m_web_channel_library = QString::fromUtf8(library.readAll());
    app->m_session_key = std::move(session_key);
    app->m_gui_context = std::make_unique<QObject>();
    app->m_relay = AnswerRelay::create();

    auto profile = make_browser_profile(app->m_data_dir, nullptr);
    if (!profile)
        return fail(std::move(profile).error());
    app->m_profile = *profile;
    app->m_scheme_handler = new InternalSchemeHandler(app->m_context.assets, app->m_profile);
    app->m_profile->installUrlSchemeHandler(kInternalScheme, app->m_scheme_handler);

    const WindowIcon& icon = app->m_context.default_window_icon;
    // The icon is used only when its byte count matches width × height × 4 and the width is
    // positive. For example, 16×16 needs 1024 bytes. The image wraps the buffer without owning it,
    // so copy() gives the pixmap its own pixels.
    if (icon.rgba.size() == std::size_t(icon.width) * icon.height * 4 && icon.width > 0) {
        QImage image(icon.rgba.data(), int(icon.width), int(icon.height), int(icon.width * 4), QImage::Format_RGBA8888);
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }

    app->m_command_context.app = AppHandle(app->m_data_dir);
    app->m_command_context.open_url = [](const std::string& url) { return platform::open_url(url); };
    // The command thread gets the handler and the command context, which is filled in just before.
    app->m_command_thread = std::make_unique<CommandThread>(app->m_command_handler, app->m_command_context);
    return app;
}

} // namespace velkor::shell
