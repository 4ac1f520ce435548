#pragma once
// The application: the compiled-in context, the registered plugins, the windows by label, one persistent
// browser profile, the bridge's plumbing and the command thread. AppBuilder makes it; run() owns the GUI
// thread until the application exits.

#include "base/app_config.h"
#include "core/commands.h"
#include "platform/result.h"
#include "shell/app_window.h"
#include "shell/command_thread.h"
#include "shell/plugin.h"
#include "shell/session_key.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QObject;
class QWebEngineProfile;

namespace velkor::platform {
class RestartLock;
}

namespace velkor::shell {

class AnswerRelay;
class InternalSchemeHandler;
class Tray;

struct SetupError {
    enum class Kind { Failed, Fatal };
    Kind kind { Kind::Failed };
    std::string text;

    static SetupError failed(std::string text) { return { Kind::Failed, std::move(text) }; }
    static SetupError fatal(std::string text) { return { Kind::Fatal, std::move(text) }; }

    // Failed: "Failed to setup app: error encountered during setup hook: " + text. Fatal: the text itself.
    std::string report() const;
};

class App;
using SetupStep = std::function<Result<void, SetupError>(App& app)>;

class App final {
public:
    ~App();

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop: at its first turn the configured windows are created and the setup step runs;
    // a failure there is written to standard error and ends the loop with 101. Returns the exit status
    // once the windows and the profile have been let go.
    int run();
    // The first turn of run(), for callers that drive the event loop themselves. Runs at most once.
    Result<void, SetupError> start();

    // Ends the event loop with `status`.
    void exit(int status);
    // Lets go of the tray, the windows and the browser profile, and closes the queue; run() does it once
    // the loop has ended. The profile's deletion starts writing local storage out.
    void tear_down();
    // Starts the program anew and ends the event loop with 0. The new program waits until this process has
    // ended (and so let go of its profile) before it opens the profile. When the new one cannot be started,
    // this one goes on and the failure says why.
    Result<void> restart();
    bool restart_requested() const { return m_restart_requested; }
    // The program file a restart starts: this program as it was when the application was built.
    void set_program_file(std::filesystem::path file) { m_program_file = std::move(file); }

    // Resources that a page holds by id (an update that the updater found). Each belongs to the document
    // that made it and is closed when that document closes it, when another document takes the window's
    // bridge, or when the window goes.
    std::int64_t add_resource(const CallAddress& owner, std::function<void()> close);
    // False when `rid` is not a resource of the calling document.
    bool close_resource(std::int64_t rid, const CallAddress& caller);
    // A call from `document`: the bridge's resources of any other document are closed.
    void document_calls(std::uint64_t bridge_id, const QString& document);
    void close_resources_of(std::uint64_t bridge_id);

    // Windows by label. A label in use (or reserved for a window about to be made) is refused.
    Result<AppWindow*> create_window(const WindowOptions& options);
    AppWindow* find_window(std::string_view label) const;
    std::vector<std::string> window_labels() const; // in the order the windows were made
    bool reserve_label(const std::string& label);
    void release_label(const std::string& label);
    void forget_window(AppWindow* window);

    const AppContext& context() const { return m_context; }
    const std::filesystem::path& data_dir() const { return m_data_dir; }
    // The shared state of the commands; filled by the setup step before any page can call.
    CommandContext& command_context() { return m_command_context; }
    std::vector<std::string> plugin_names() const;
    QWebEngineProfile& profile() { return *m_profile; }
    // Anything that must run on the GUI thread may use this as its context object.
    QObject& gui_context() { return *m_gui_context; }
    void keep_tray(std::unique_ptr<Tray> tray);
    Tray* tray() const { return m_tray.get(); }

    // What the bridge needs.
    const QString& web_channel_library() const { return m_web_channel_library; }
    // Read from the credential store while the application is built. session_key() waits for it; pages
    // are answered from the future once it is ready, and the GUI thread never waits on the keyring.
    const SessionKey& session_key() const { return m_session_key.get(); }
    const std::shared_future<SessionKey>& pending_session_key() const { return m_session_key; }
    const std::shared_ptr<AnswerRelay>& relay() const { return m_relay; }
    // A framework operation: checked against the permission set, then run here on the GUI thread.
    void call_operation(
        std::string_view key, const std::string& window_label, nlohmann::json args, const CallAddress& address);
    // One of the named commands: queued for the command thread.
    void call_command(std::string name, nlohmann::json args, const CallAddress& address);

private:
    friend class AppBuilder;
    App() = default;

    const Operation* find_operation(std::string_view module, std::string_view operation) const;
    void close_resources_where(const std::function<bool(const CallAddress&)>& match);

    AppContext m_context;
    std::filesystem::path m_data_dir;
    std::vector<Plugin> m_plugins; // in registration order
    std::vector<Plugin> m_core_modules; // window, webview, resources
    SetupStep m_setup;
    CommandHandler m_command_handler;
    CommandContext m_command_context;
    QString m_web_channel_library;
    std::shared_future<SessionKey> m_session_key;

    std::unique_ptr<QObject> m_gui_context;
    std::shared_ptr<AnswerRelay> m_relay;
    QWebEngineProfile* m_profile { nullptr };
    InternalSchemeHandler* m_scheme_handler { nullptr };
    std::vector<std::pair<std::string, AppWindow*>> m_windows;
    std::set<std::string, std::less<>> m_reserved_labels;
    std::unique_ptr<Tray> m_tray;
    std::unique_ptr<CommandThread> m_command_thread;

    struct Resource {
        CallAddress owner;
        std::function<void()> close;
    };
    std::map<std::int64_t, Resource> m_resources;
    std::int64_t m_next_resource { 1 };

    std::filesystem::path m_program_file;
    // Held from the restart until this process ends.
    std::unique_ptr<platform::RestartLock> m_restart_lock;

    bool m_started { false };
    bool m_torn_down { false };
    bool m_restart_requested { false };
};

// The lock file of a restart's hand-over, in the data folder.
std::filesystem::path restart_lock_file(const std::filesystem::path& data_dir);

class AppBuilder final {
public:
    AppBuilder& plugin(Plugin plugin);
    AppBuilder& setup(SetupStep step);
    AppBuilder& invoke_handler(CommandHandler handler);

    std::vector<std::string> plugin_names() const;

    // Makes the application object (once per process), the data folder (owner-only) and the browser
    // profile in it. Fails with a text when the data folder or the web channel's client script is missing.
    Result<std::unique_ptr<App>> build(AppContext context);

private:
    std::vector<Plugin> m_plugins;
    SetupStep m_setup;
    CommandHandler m_command_handler;
};

} // namespace velkor::shell
