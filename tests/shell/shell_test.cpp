// The shell in this process with the real engine and the real embedded page: the registered plugins,
// the tray's handlers and windows by label, and the command thread's order while the page stays live.

#include "base/base64.h"
#include "capture/capture_key.h"
#include "core/commands.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/compositing.h"
#include "shell/program_harness.h"
#include "shell/session_key.h"
#include "shell/start_up.h"
#include "shell/tray.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <condition_variable>
#include <fstream>
#include <mutex>

using velkor::shell::App;
using velkor::shell::AppWindow;
using velkor::shell::TrayIconEvent;
using velkor::shell::TrayMenuEvent;
using velkor::test::wait_until;

namespace {

class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Read by the platform layer and by the engine, never by the shell itself.
        static velkor::testing::TempDir data_home;
        static const quint16 port = velkor::test::free_loopback_port();
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home.path().string()));
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(port).toUtf8());
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        s_port = port;
    }

    std::unique_ptr<App> build(velkor::shell::AppBuilder builder)
    {
        auto app = builder.build(velkor::build_context(velkor::embedded_web_assets()));
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
        return app.ok() ? std::move(app).value() : nullptr;
    }

    static QStringList labels(const App& app)
    {
        QStringList labels;
        for (const auto& label : app.window_labels())
            labels.append(QString::fromStdString(label));
        return labels;
    }

    static bool loaded(AppWindow& window)
    {
        bool finished = false;
        QObject::connect(&window.app_page(), &QWebEnginePage::loadFinished, &window, [&](bool) { finished = true; });
        return wait_until([&] { return finished; });
    }

    // A loaded page of the internal origin, over its DevTools target; null when none comes.
    static std::unique_ptr<velkor::test::DevToolsSession> program_page()
    {
        std::unique_ptr<velkor::test::DevToolsSession> page;
        const bool found = wait_until([&] {
            auto targets = velkor::test::list_targets(s_port);
            if (!targets)
                return false;
            for (const auto& target : *targets) {
                if (!target.url.startsWith("app://localhost/"))
                    continue;
                page = std::make_unique<velkor::test::DevToolsSession>();
                if (page->open(s_port, target.websocket_path)
                    && page->evaluate("document.readyState === 'complete' && !!window.__VELKOR_SHELL__").value.toBool())
                    return true;
            }
            return false;
        });
        return found ? std::move(page) : nullptr;
    }

    static inline quint16 s_port = 0;
};

// The engine composites on the GPU where there is one, in software where there is none.
TEST(Compositing, ARenderNodeMeansAGpu)
{
    const struct {
        std::vector<std::string> nodes;
        bool gpu;
    } cases[] = {
        { {}, false },
        { { "card0" }, false },
        { { "card0", "renderD128" }, true },
        { { "by-path", "renderD129" }, true },
    };
    for (const auto& test : cases) {
        velkor::testing::TempDir dri;
        for (const std::string& node : test.nodes)
            std::ofstream(dri / node) << "";
        EXPECT_EQ(velkor::shell::has_render_node(dri.path()), test.gpu) << testing::PrintToString(test.nodes);
    }
    EXPECT_FALSE(velkor::shell::has_render_node(velkor::testing::TempDir().path() / "absent"));
}

TEST_F(ShellTest, ProgramRegistersTheFourPluginsInOrder)
{
    EXPECT_EQ(velkor::shell::program_builder().plugin_names(),
        (std::vector<std::string> { "store", "notification", "process", "updater" }));
}

TEST_F(ShellTest, TrayShowsOrCreatesWindowsByLabelAndQuitEndsWithZero)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    auto started = app->start();
    ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error().report());
    EXPECT_NE(app->tray(), nullptr);
    EXPECT_NE(app->command_context().queue, nullptr);
    EXPECT_NE(app->command_context().monitor, nullptr);

    AppWindow* main_window = app->find_window("tracker");
    ASSERT_NE(main_window, nullptr);
    EXPECT_EQ(main_window->size(), QSize(1240, 860));
    EXPECT_EQ(main_window->minimumSize(), QSize(1040, 760));
    // Every window shows the compiled-in 32 x 32 icon.
    const QImage icon = main_window->windowIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_RGBA8888);
    const auto& expected = app->context().default_window_icon.rgba;
    ASSERT_EQ(icon.size(), QSize(32, 32));
    // Premultiplied on the way: every alpha value, and the colour of every opaque pixel, is exact.
    std::size_t differing = 0;
    for (std::size_t at = 0; at < expected.size(); at += 4) {
        const bool opaque = expected[at + 3] == 255;
        for (std::size_t channel = opaque ? 0 : 3; channel < 4; ++channel)
            differing += expected[at + channel] != icon.constBits()[at + channel];
    }
    EXPECT_EQ(differing, 0u);

    // An open window is brought forward as it is; unknown items and other buttons change nothing.
    on_tray_menu_event(*app, TrayMenuEvent { "tray-open" });
    on_tray_menu_event(*app, TrayMenuEvent { "tray-unknown" });
    on_tray_icon_event(*app, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right });
    on_tray_icon_event(*app, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left });
    on_tray_icon_event(*app, { TrayIconEvent::Kind::DoubleClick });
    EXPECT_EQ(labels(*app), QStringList { "tracker" });
    EXPECT_EQ(app->find_window("tracker"), main_window);
    EXPECT_EQ(main_window->size(), QSize(1240, 860));

    on_tray_menu_event(*app, TrayMenuEvent { "tray-settings" });
    AppWindow* settings = app->find_window("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("إعدادات Velkor"));
    EXPECT_EQ(settings->size(), QSize(360, 640));
    // The web interface asking for its own settings window meets the tray's.
    velkor::shell::WindowOptions second_settings;
    second_settings.label = "settings";
    EXPECT_FALSE(app->create_window(second_settings).ok());

    // Closed, the main window comes back from the tray as a tray window.
    main_window->close();
    EXPECT_EQ(labels(*app), QStringList { "settings" });
    on_tray_menu_event(*app, TrayMenuEvent { "tray-open" });
    AppWindow* tracker = app->find_window("tracker");
    ASSERT_NE(tracker, nullptr);
    ASSERT_TRUE(loaded(*tracker));
    EXPECT_EQ(tracker->size(), QSize(360, 640));
    EXPECT_FALSE(tracker->is_user_resizable());
    EXPECT_EQ(tracker->minimumSize(), tracker->maximumSize());
    EXPECT_EQ(tracker->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    EXPECT_EQ(tracker->start_url().toString(), "app://localhost/index.html#/tracker");

    on_tray_menu_event(*app, TrayMenuEvent { "tray-about" });
    EXPECT_EQ(labels(*app), (QStringList { "settings", "tracker", "about" }));

    QTimer::singleShot(0, [&] { on_tray_menu_event(*app, TrayMenuEvent { "tray-quit" }); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

// The check behind every call, whatever a document's scripts take their origin to be: a call is the
// internal origin's only while the page's main frame shows app://localhost. A plain page, without the
// program window's navigation guard, goes where a program window never may.
TEST_F(ShellTest, BridgeRefusesEveryCallWhileTheMainFrameShowsAnotherAddress)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    QWebEnginePage page(&app->profile());
    velkor::shell::Bridge bridge(*app, "probe", page);
    std::map<int, std::pair<bool, QString>> answers;
    QObject::connect(
        &bridge, &velkor::shell::Bridge::answered, [&](const QString&, int id, bool ok, const QString& payload) {
            answers[id] = { ok, payload };
        });
    int next_call = 1;
    auto call = [&](const QString& name) -> std::pair<bool, QString> {
        const int id = next_call++;
        bridge.call(QStringLiteral("document"), id, name, QStringLiteral("{}"));
        if (!wait_until([&] { return answers.contains(id); }))
            return { true, QStringLiteral("no answer") };
        return answers[id];
    };
    auto shows = [&](const QString& scheme) { return wait_until([&] { return page.url().scheme() == scheme; }); };

    page.load(QUrl(QStringLiteral("app://localhost/index.html")));
    ASSERT_TRUE(shows("app"));
    EXPECT_EQ(call("plugin:window|get_all_windows"), std::make_pair(true, QStringLiteral("[]")));

    // A blob: document made by the page itself has the internal origin as its own.
    page.runJavaScript(
        QStringLiteral("location.href = URL.createObjectURL(new Blob(['<p>elsewhere</p>'], { type: 'text/html' }))"));
    ASSERT_TRUE(shows("blob"));
    EXPECT_TRUE(page.url().toString().startsWith("blob:app://localhost/")) << page.url().toString().toStdString();
    const std::vector<std::pair<QUrl, QString>> elsewhere {
        { page.url(), "blob" },
        { QUrl(QStringLiteral("data:text/html,<p>elsewhere</p>")), "data" },
        { QUrl(QStringLiteral("about:blank")), "about" },
    };
    for (const auto& [url, scheme] : elsewhere) {
        if (page.url().scheme() != scheme)
            page.load(url);
        ASSERT_TRUE(shows(scheme)) << scheme.toStdString();
        for (const QString name : { "plugin:window|get_all_windows", "queue_snapshot" }) {
            EXPECT_EQ(call(name),
                std::make_pair(false, "Command " + name + " refused: the page is not on the internal origin"))
                << scheme.toStdString();
        }
    }
}

// A page's bridge outside any window, on the internal page, whose calls name their document.
struct ProbePage {
    explicit ProbePage(App& app)
        : page(&app.profile())
        , bridge(std::make_unique<velkor::shell::Bridge>(app, "probe", page))
    {
        QObject::connect(bridge.get(), &velkor::shell::Bridge::answered,
            [this](const QString&, int id, bool ok, const QString& payload) {
                answers[id] = { ok, payload };
            });
        page.load(QUrl(QStringLiteral("app://localhost/index.html")));
    }

    std::pair<bool, QString> call(const QString& document, const QString& name, const QString& args = "{}")
    {
        const int id = next_call++;
        bridge->call(document, id, name, args);
        if (!wait_until([&] { return answers.contains(id); }))
            return { true, QStringLiteral("no answer") };
        return answers[id];
    }

    QWebEnginePage page;
    std::unique_ptr<velkor::shell::Bridge> bridge;
    std::map<int, std::pair<bool, QString>> answers;
    int next_call { 1 };
};

// What a page holds by id goes when the page lets go: it closes it, another document takes the window's
// bridge, or the window goes. Nobody else can close it.
TEST_F(ShellTest, ResourcesLiveAsLongAsTheirDocument)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    ProbePage probe(*app);
    ASSERT_TRUE(wait_until([&] { return probe.page.url().scheme() == "app"; }));
    const std::uint64_t bridge_id = probe.bridge->id();
    std::vector<std::string> closed;
    auto resource = [&](const char* document, std::string name) {
        return app->add_resource(
            { bridge_id, QString::fromLatin1(document), 0 }, [&closed, name] { closed.push_back(name); });
    };
    auto close_args = [](std::int64_t rid) { return QStringLiteral(R"({"rid":%1})").arg(rid); };

    const auto first = resource("doc-1", "closed by its page");
    const auto kept = resource("doc-1", "left to its document");
    const auto other_window = app->add_resource({ bridge_id + 1000, "doc-1", 0 }, [&] { closed.push_back("other"); });
    EXPECT_EQ(probe.call("doc-1", "plugin:resources|close", close_args(first)), std::make_pair(true, QString("null")));
    EXPECT_EQ(probe.call("doc-1", "plugin:resources|close", close_args(first)),
        std::make_pair(false, QStringLiteral("no resource with id %1").arg(first)));
    EXPECT_EQ(probe.call("doc-1", "plugin:resources|close", close_args(other_window)).first, false);
    EXPECT_EQ(closed, std::vector<std::string> { "closed by its page" });

    // The next document of the window: what the one before held goes.
    const auto later = resource("doc-2", "gone with the window");
    EXPECT_EQ(probe.call("doc-2", "plugin:resources|close", close_args(kept)).first, false);
    EXPECT_EQ(closed, (std::vector<std::string> { "closed by its page", "left to its document" }));
    probe.bridge.reset();
    EXPECT_EQ(closed.back(), "gone with the window");
    static_cast<void>(later);
    EXPECT_EQ(closed.size(), 3u) << "the other window's resource stays";
}

// The updater's download folder in the data folder is emptied of an earlier run's packages at start.
TEST_F(ShellTest, UpdateDownloadsOfAnEarlierRunGoAtStart)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    const auto leftover = app->data_dir() / "updates" / "velkor-update-Xy12ab";
    std::filesystem::create_directories(leftover);
    velkor::testing::write_whole_file(leftover / "velkor-tracker", "a package never installed");
    ASSERT_TRUE(app->start().ok());
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::is_directory(app->data_dir() / "updates"));
}

// A restart whose new program cannot be started says why, and this program goes on.
TEST_F(ShellTest, ARestartThatCannotStartTheNewProgramFailsAndTheProgramStays)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    velkor::testing::TempDir folder;
    const auto missing = folder.path() / "velkor-tracker";
    const auto not_a_program = folder.path() / "not-a-program";
    velkor::testing::write_whole_file(not_a_program, "no executable inside");
    ProbePage probe(*app);
    ASSERT_TRUE(wait_until([&] { return probe.page.url().scheme() == "app"; }));
    for (const auto& program : { missing, not_a_program }) {
        app->set_program_file(program);
        auto [ok, text] = probe.call("doc", "plugin:process|restart");
        EXPECT_FALSE(ok) << program;
        EXPECT_TRUE(text.startsWith(
            QString::fromStdString("cannot restart: the program " + program.string() + " could not be started: ")))
            << text.toStdString();
        EXPECT_FALSE(app->restart_requested());
        // Still answering, and the hand-over lock was let go: the next attempt gets as far again.
        EXPECT_EQ(probe.call("doc", "plugin:window|get_all_windows").first, true);
    }
}

// A command that waits until the test lets it go, around the real dispatcher.
struct HeldCommand {
    std::mutex mutex;
    std::condition_variable released_changed;
    bool started { false };
    bool released { false };
    std::vector<std::string> log;

    bool has_started()
    {
        std::lock_guard lock(mutex);
        return started;
    }
    std::vector<std::string> entries()
    {
        std::lock_guard lock(mutex);
        return log;
    }
};

TEST_F(ShellTest, CommandsRunOneAtATimeInArrivalOrderWhileThePageStaysResponsive)
{
    HeldCommand held;
    auto builder = velkor::shell::program_builder();
    builder.invoke_handler([&held](std::string_view name, const nlohmann::json& args,
                               velkor::CommandContext& context) -> velkor::DispatchOutcome {
        if (name == "test_wait") {
            std::unique_lock lock(held.mutex);
            held.log.push_back("test_wait:begin");
            held.started = true;
            held.released_changed.wait(lock, [&] { return held.released; });
            held.log.push_back("test_wait:end");
            return { velkor::DispatchOutcome::Kind::Resolved, "\"waited\"" };
        }
        {
            std::lock_guard lock(held.mutex);
            held.log.push_back(std::string(name));
        }
        return velkor::dispatch_command(name, args, context);
    });
    auto app = build(std::move(builder));
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->start().ok());

    auto page = program_page();
    ASSERT_TRUE(page);

    ASSERT_TRUE(page->evaluate(R"((() => {
        window.__frames = 0;
        (function tick() { window.__frames++; requestAnimationFrame(tick); })();
        window.__answers = [];
        const shell = window.__VELKOR_SHELL__;
        shell.invoke('test_wait').then((value) => __answers.push('test_wait:' + value));
        shell.invoke('activity_snapshot', { reset: false }).then(
            (value) => __answers.push('activity_snapshot:' + typeof value.keyboard_count),
            (error) => __answers.push('activity_snapshot failed: ' + error));
        return true;
    })())")
                    .ok);

    // While the first command holds the command thread, the page keeps painting and answering.
    ASSERT_TRUE(wait_until([&] { return held.has_started(); }));
    const int frames = page->evaluate("window.__frames").value.toInt();
    ASSERT_TRUE(wait_until([&] { return page->evaluate("window.__frames").value.toInt() >= frames + 10; }));
    EXPECT_EQ(page->evaluate("window.__answers.length").value.toInt(), 0);
    EXPECT_EQ(held.entries(), std::vector<std::string> { "test_wait:begin" });

    {
        std::lock_guard lock(held.mutex);
        held.released = true;
    }
    held.released_changed.notify_all();
    ASSERT_TRUE(wait_until([&] { return page->evaluate("window.__answers.length").value.toInt() == 2; }));
    EXPECT_EQ(
        page->evaluate("window.__answers.join('|')").value.toString(), "test_wait:waited|activity_snapshot:number");
    EXPECT_EQ(held.entries(), (std::vector<std::string> { "test_wait:begin", "test_wait:end", "activity_snapshot" }));
}

// The page seals with the key of the credential store's "session-key" credential, holds it only as a
// Web Crypto key that cannot be exported, and nothing the global exposes carries its bytes. No script the
// engine hands to a frame's renderer carries them either, and a frame inside the page has no key.
TEST_F(ShellTest, PagesSealWithTheStoredSessionKeyWhichTheyCannotExport)
{
    auto app = build(velkor::shell::program_builder());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->start().ok());
    ASSERT_TRUE(app->session_key().key) << app->session_key().failure;
    auto page = program_page();
    ASSERT_TRUE(page);

    auto probe = page->evaluate(R"((async () => {
        const shell = window.__VELKOR_SHELL__;
        const key = await shell.sessionKey();
        const exported = await crypto.subtle.exportKey('raw', key).then(() => 'exported', (error) => error.name);
        const sealed = new Uint8Array(await crypto.subtle.encrypt(
            { name: 'AES-GCM', iv: new Uint8Array(12) }, key, new TextEncoder().encode('sealed in the page')));
        return JSON.stringify({
            kind: [key.type, key.extractable, key.algorithm.name, key.algorithm.length, key.usages.join()].join(' '),
            exported,
            sealed: btoa(String.fromCharCode(...sealed)),
            exposed: Object.values(shell).map(String).join('\n'),
        });
    })())");
    ASSERT_TRUE(probe.ok) << probe.value.toString().toStdString();
    const auto result = nlohmann::json::parse(probe.value.toString().toStdString());
    EXPECT_EQ(result["kind"], "secret false AES-GCM 256 encrypt,decrypt");
    EXPECT_EQ(result["exported"], "InvalidAccessError");

    auto stored = velkor::load_stored_key(velkor::shell::kSessionKeyUser, velkor::kAppIdentifier);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(**stored, *app->session_key().key);
    auto sealed = velkor::base64_decode_canonical(result["sealed"].get<std::string>());
    ASSERT_TRUE(sealed);
    const std::vector<std::uint8_t> nonce(velkor::kCaptureNonceSize, 0);
    auto opened = velkor::decrypt_with_key(**stored, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "sealed in the page");
    EXPECT_EQ(result["exposed"].get<std::string>().find(velkor::base64_encode(**stored)), std::string::npos);

    QStringList key_texts { QString::fromStdString(velkor::base64_encode(**stored)),
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(stored->value().data()), 32).toHex()) };
    QStringList numbers;
    for (const std::uint8_t byte : stored->value())
        numbers.append(QString::number(byte));
    key_texts.append(numbers.join(','));
    const auto scripts = app->find_window("tracker")->app_page().scripts().toList();
    ASSERT_EQ(scripts.size(), 2);
    for (const QWebEngineScript& script : scripts) {
        for (const QString& text : key_texts)
            EXPECT_FALSE(script.sourceCode().contains(text, Qt::CaseInsensitive)) << script.name().toStdString();
    }

    auto framed = page->evaluate(R"(new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.onload = () => resolve([location.origin === frame.contentWindow.location.origin,
            typeof frame.contentWindow.__VELKOR_SHELL__, typeof frame.contentWindow.qt].join(' '));
        frame.src = 'index.html#/framed';
        document.body.appendChild(frame);
    }))");
    ASSERT_TRUE(framed.ok) << framed.error.toStdString();
    EXPECT_EQ(framed.value.toString().toStdString(), "true undefined undefined");
}

} // namespace
