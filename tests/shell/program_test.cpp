// The real program under the test session, driven over the DevTools protocol: its main window, the
// bridge and where it is refused, windows by label, notifications, and how it ends: its windows
// closed, or a signal.

#include "shell/program_harness.h"
#include "shell/termination.h"
#include "support/processes.h"
#include "support/xsmp_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

using velkor::test::DevToolsSession;
using velkor::test::ProgramRun;
using velkor::test::read_text_file;
using velkor::test::settled;
using velkor::test::wait_until;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "program_test";
        static char* argv[] = { name, nullptr };
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    static QJsonObject value_of(DevToolsSession& window, const QString& expression)
    {
        auto evaluation = window.evaluate(expression);
        EXPECT_TRUE(evaluation.ok) << expression.toStdString() << ": " << evaluation.error.toStdString();
        return evaluation.value.toObject();
    }

    // Invokes through the page's bridge; {ok, value} or {ok: false, error, type}.
    static QJsonObject invoke(DevToolsSession& window, const QString& name, const QString& args = "{}")
    {
        return value_of(window, settled(QStringLiteral("window.__VELKOR_SHELL__.invoke('%1', %2)").arg(name, args)));
    }

    // Starts the program anew, finds what its page stored before it ended, and closes it.
    static void expect_stored_at_the_next_start(velkor::test::ProgramRun& program, const QString& stored)
    {
        program.start();
        DevToolsSession* tracker = program.window("tracker");
        ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();
        EXPECT_EQ(tracker->evaluate("localStorage.getItem('velkor-test-ended')").value.toString(), stored);
        close_itself(*tracker);
        EXPECT_EQ(program.wait_for_exit(), 0) << program.standard_error().toStdString();
    }

    // A window that closes itself may go before its answer arrives: the call is not awaited.
    static void close_itself(DevToolsSession& window)
    {
        value_of(window, "(window.__VELKOR_SHELL__.invoke('plugin:window|close'), {})");
    }

    static void expect_refusal(DevToolsSession& window, const QString& name, const QString& args, const QString& text)
    {
        QJsonObject outcome = invoke(window, name, args);
        EXPECT_FALSE(outcome.value("ok").toBool()) << name.toStdString();
        EXPECT_EQ(outcome.value("type").toString(), "string") << name.toStdString();
        EXPECT_EQ(outcome.value("error").toString(), text) << name.toStdString();
    }
};

// A loopback web server of another origin: every page it serves reports what it can see of the bridge
// to the page that framed it. It records the paths it was asked for.
class OtherOrigin final {
public:
    OtherOrigin()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    m_paths.append(QString::fromUtf8(request.split(' ').value(1)));
                    const QByteArray body = "<!doctype html><script>parent.postMessage({ shell: typeof "
                                            "window.__VELKOR_SHELL__, qt: typeof window.qt }, '*');</script>";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                  "Content-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
    }

    QString address(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    const QStringList& paths() const { return m_paths; }

private:
    QTcpServer m_server;
    QStringList m_paths;
};

TEST_F(ProgramTest, OpensTrackerFromTheInternalOriginAndExitsZeroWhenItIsClosed)
{
    ProgramRun program;
    // Arguments that Qt or the engine would act on if they reached them.
    program.start({ "--user-agent=velkor-argument-leak", "-reverse", "--lang=he" });
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();

    QJsonObject page = value_of(*tracker, R"(({
        origin: location.origin, path: location.pathname, width: innerWidth, height: innerHeight,
        screenWidth: screen.width, screenHeight: screen.height, agent: navigator.userAgent,
        frozen: Object.isFrozen(window.__VELKOR_SHELL__), qt: typeof window.qt,
        keys: Object.keys(window.__VELKOR_SHELL__).sort().join(',')
    }))");
    EXPECT_EQ(page.value("origin").toString(), "app://localhost");
    EXPECT_EQ(page.value("path").toString(), "/index.html");
    EXPECT_EQ(page.value("width").toInt(), 1240);
    EXPECT_EQ(page.value("height").toInt(), 860);
    EXPECT_TRUE(page.value("frozen").toBool());
    EXPECT_EQ(page.value("qt").toString(), "undefined");
    EXPECT_EQ(page.value("keys").toString(), "channel,invoke,sessionKey,windowLabel");
    EXPECT_FALSE(page.value("agent").toString().contains("velkor-argument-leak"));

    EXPECT_EQ(invoke(*tracker, "plugin:window|title").value("value").toString(), "Velkor Tracker");
    QJsonObject position = invoke(*tracker, "plugin:window|inner_position").value("value").toObject();
    EXPECT_EQ(position.value("x").toInt(), (page.value("screenWidth").toInt() - 1240) / 2);
    EXPECT_EQ(position.value("y").toInt(), (page.value("screenHeight").toInt() - 860) / 2);
    EXPECT_EQ(invoke(*tracker, "plugin:window|get_all_windows").value("value").toArray(), QJsonArray { "tracker" });

    // What the page stores outlives the program: the profile is persistent.
    value_of(*tracker, "(localStorage.setItem('velkor-test-kept', 'across-runs'), {})");
    close_itself(*tracker);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.standard_error().toStdString();

    program.start();
    DevToolsSession* again = program.window("tracker");
    ASSERT_NE(again, nullptr) << program.standard_error().toStdString();
    EXPECT_EQ(again->evaluate("localStorage.getItem('velkor-test-kept')").value.toString(), "across-runs");

    // A restart ends this program with 0 and starts a new one, which the DevTools port finds again.
    value_of(*again, "(window.__VELKOR_SHELL__.invoke('plugin:process|restart'), {})");
    EXPECT_EQ(program.wait_for_exit(), 0);
    std::unique_ptr<DevToolsSession> restarted;
    ASSERT_TRUE(wait_until([&] {
        auto targets = velkor::test::list_targets(program.devtools_port());
        if (!targets || targets->empty())
            return false;
        restarted = std::make_unique<DevToolsSession>();
        return restarted->open(program.devtools_port(), targets->front().websocket_path)
            && restarted->evaluate("document.readyState === 'complete' && !!window.__VELKOR_SHELL__").value.toBool();
    }));
    EXPECT_EQ(restarted->evaluate("localStorage.getItem('velkor-test-kept')").value.toString(), "across-runs");
    close_itself(*restarted);
    // The new program is not this test's child: it is gone when its DevTools server no longer answers.
    EXPECT_TRUE(wait_until([&] { return !velkor::test::list_targets(program.devtools_port(), 200); }));
}

TEST_F(ProgramTest, BridgeAnswersTheInternalOriginOnlyAndRefusesWhatIsNotGranted)
{
    ProgramRun program;
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();

    // A command answers; its failures and unknown names reject with plain strings.
    QJsonObject opened = invoke(*tracker, "open_external_url", R"({ url: "https://example.com/from-command" })");
    EXPECT_TRUE(opened.value("ok").toBool()) << opened.value("error").toString().toStdString();
    EXPECT_TRUE(opened.value("value").isNull());
    ASSERT_TRUE(wait_until([&] { return program.opened_addresses().contains("https://example.com/from-command"); }));
    expect_refusal(*tracker, "no_such_command", "{}", "Command no_such_command not found");
    QJsonObject local_file = invoke(*tracker, "open_external_url", R"({ url: "file:///etc/passwd" })");
    EXPECT_FALSE(local_file.value("ok").toBool());
    EXPECT_EQ(local_file.value("type").toString(), "string");

    // Framework operations outside the permission set are refused before anything runs: operations the
    // set leaves out of granted modules, modules it grants nothing of or that do not exist, and keys that
    // only resemble granted ones.
    for (const char* key :
        { "plugin:window|hide", "plugin:window|minimize", "plugin:window|set_title", "plugin:window|set_size",
            "plugin:webview|set_webview_zoom", "plugin:webview|webview_close", "plugin:app|app_hide",
            "plugin:tray|set_icon_with_as_template", "plugin:store|get", "plugin:store|set", "plugin:fs|read_file",
            "plugin:shell|open", "plugin:http|fetch", "plugin:window|show ", "plugin:Window|show",
            "plugin:window|show|show", "plugin:window|*", "plugin:*|*", "plugin:window", "plugin:" }) {
        expect_refusal(*tracker, key, R"({ label: "tracker", key: "x", value: 1, path: "/etc/passwd" })",
            QStringLiteral("Command %1 not allowed by ACL").arg(key));
    }
    EXPECT_TRUE(invoke(*tracker, "plugin:window|is_visible").value("value").toBool());
    expect_refusal(*tracker, "plugin:window|show", R"({ label: "nowhere" })", "window not found");
    EXPECT_TRUE(value_of(*tracker, "({ visible: true })").value("visible").toBool());

    // A frame of another origin sees neither the global nor the transport.
    OtherOrigin other;
    QJsonObject framed = value_of(*tracker,
        QStringLiteral(R"(new Promise((resolve) => {
        addEventListener('message', (event) => resolve(event.data), { once: true });
        const frame = document.createElement('iframe');
        frame.src = '%1';
        document.body.appendChild(frame);
    }))")
            .arg(other.address("/framed")));
    EXPECT_EQ(framed.value("shell").toString(), "undefined");
    EXPECT_EQ(framed.value("qt").toString(), "undefined");

    // The window itself never leaves the internal origin: web addresses go to the default browser.
    const QString away = other.address("/away");
    value_of(*tracker, QStringLiteral("(location.href = '%1', {})").arg(away));
    ASSERT_TRUE(wait_until([&] { return program.opened_addresses().contains(away); }));
    value_of(*tracker, R"((window.open('https://example.com/popup', '_blank', 'noopener,noreferrer'), {}))");
    ASSERT_TRUE(wait_until([&] { return program.opened_addresses().contains("https://example.com/popup"); }));
    EXPECT_EQ(value_of(*tracker, "({ origin: location.origin })").value("origin").toString(), "app://localhost");
    EXPECT_FALSE(other.paths().contains("/away"));
    EXPECT_EQ(program.labels(), QStringList { "tracker" });

    value_of(*tracker, "(window.__VELKOR_SHELL__.invoke('plugin:process|exit', { code: 7 }), {})");
    EXPECT_EQ(program.wait_for_exit(), 7);
}

// Over once the attempt's scheduling has been cleared and any load it started in `frame` has stopped;
// `committed` tells whether the frame got a new document meanwhile.
bool navigation_attempt_over(const std::vector<QJsonObject>& events, const QString& frame, bool* committed)
{
    bool cleared = false, loading = false;
    *committed = false;
    for (const QJsonObject& event : events) {
        const QString method = event.value("method").toString();
        const QJsonObject params = event.value("params").toObject();
        const QString id = params.contains("frame") ? params.value("frame").toObject().value("id").toString()
                                                    : params.value("frameId").toString();
        if (id != frame)
            continue;
        cleared = cleared || method == "Page.frameClearedScheduledNavigation";
        if (method == "Page.frameStartedLoading")
            loading = true;
        else if (method == "Page.frameStoppedLoading")
            loading = false;
        else if (method == "Page.frameNavigated")
            *committed = true;
    }
    return cleared && !loading;
}

TEST_F(ProgramTest, NoOtherDocumentGetsTheBridgeAndTheWindowStaysOnTheInternalOrigin)
{
    ProgramRun program;
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();

    // Frames the page makes itself: a blob: frame shares the internal origin, data: and srcdoc frames are
    // opaque; none of them sees the global or the transport.
    QJsonObject frames = value_of(*tracker, R"(new Promise((resolve) => {
        const page = (kind) => '<script>parent.postMessage({ kind: "' + kind + '", origin: location.origin,' +
            ' shell: typeof window.__VELKOR_SHELL__, qt: typeof window.qt }, "*")</' + 'script>';
        const seen = {};
        addEventListener('message', (event) => {
            if (!event.data || !event.data.kind) return;
            seen[event.data.kind] = event.data;
            if (Object.keys(seen).length === 3) resolve(seen);
        });
        const frame = (set) => { const element = document.createElement('iframe'); set(element); document.body.appendChild(element); };
        frame((f) => { f.src = URL.createObjectURL(new Blob([page('blob')], { type: 'text/html' })); });
        frame((f) => { f.src = 'data:text/html,' + encodeURIComponent(page('data')); });
        frame((f) => { f.srcdoc = page('srcdoc'); });
    }))");
    EXPECT_EQ(frames.value("blob").toObject().value("origin").toString(), "app://localhost");
    for (const char* kind : { "blob", "data", "srcdoc" }) {
        EXPECT_EQ(frames.value(kind).toObject().value("shell").toString(), "undefined") << kind;
        EXPECT_EQ(frames.value(kind).toObject().value("qt").toString(), "undefined") << kind;
    }

    // A script pointing the window at another scheme leaves it on its document: the engine refuses data:
    // and file: itself, the window refuses blob: (whose origin would pass for the internal one).
    ASSERT_TRUE(tracker->send("Page.enable"));
    auto tree = tracker->send("Page.getFrameTree");
    ASSERT_TRUE(tree);
    const QString main_frame = tree->value("frameTree").toObject().value("frame").toObject().value("id").toString();
    const QString start = value_of(*tracker, "({ href: location.href, kept: (window.__kept = 'this document') })")
                              .value("href")
                              .toString();
    for (const QString target : { "URL.createObjectURL(new Blob(['<p>elsewhere</p>'], { type: 'text/html' }))",
             "'data:text/html,<p>elsewhere</p>'", "'file:///etc/hostname'" }) {
        tracker->clear_events();
        value_of(*tracker, QStringLiteral("(location.href = %1, {})").arg(target));
        bool committed = false;
        ASSERT_TRUE(wait_until([&] { return navigation_attempt_over(tracker->events(), main_frame, &committed); }))
            << target.toStdString();
        EXPECT_FALSE(committed) << target.toStdString();
        EXPECT_EQ(tracker->evaluate("window.__kept").value.toString(), "this document") << target.toStdString();
    }

    // about:blank commits without the window being asked: the window goes straight back where it was.
    value_of(*tracker, "(location.href = 'about:blank', {})");
    EXPECT_TRUE(wait_until([&] {
        auto back = tracker->evaluate("document.readyState === 'complete' && window.__kept === undefined"
                                      " && typeof window.__VELKOR_SHELL__ === 'object' && location.href");
        return back.ok && back.value.toString() == start;
    })) << tracker->evaluate("location.href").value.toString().toStdString();

    // Pop-ups of other schemes reach neither a program window nor the default browser.
    value_of(*tracker, R"((window.open('file:///etc/passwd'), window.open('x-velkor-helper:run'),
        window.open('data:text/html,<p>popup</p>'), window.open('https://example.com/after-popups'), {}))");
    ASSERT_TRUE(wait_until([&] { return program.opened_addresses().contains("https://example.com/after-popups"); }));
    EXPECT_EQ(program.opened_addresses(), QStringList { "https://example.com/after-popups" });
    EXPECT_EQ(program.labels(), QStringList { "tracker" });
}

TEST_F(ProgramTest, WindowsByLabelShareOneProfileAndNotificationsReachTheDesktop)
{
    ProgramRun program;
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();

    // Two requests for one label in quick succession: one window.
    QJsonObject both = value_of(*tracker, settled(R"(Promise.allSettled([1, 2].map(() =>
        window.__VELKOR_SHELL__.invoke('plugin:webview|create_webview_window', { options: {
            label: 'work-diary', title: 'سجل الساعات', url: '#/diary', width: 1320, height: 860,
            minWidth: 1100, minHeight: 760, resizable: true, decorations: true, focus: true, center: true } }))))"));
    QJsonArray results = both.value("value").toArray();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].toObject().value("status").toString(), "fulfilled");
    EXPECT_EQ(results[1].toObject().value("status").toString(), "rejected");
    EXPECT_EQ(results[1].toObject().value("reason").toString(), "a window with label `work-diary` already exists");

    DevToolsSession* diary = program.window("work-diary");
    ASSERT_NE(diary, nullptr);
    QJsonObject diary_page = value_of(*diary, "({ width: innerWidth, height: innerHeight })");
    // The page may have moved on to its sign-in route already; the first entry keeps where it was sent.
    auto history = diary->send("Page.getNavigationHistory");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->value("entries").toArray().first().toObject().value("userTypedURL").toString(),
        "app://localhost/index.html#/diary");
    EXPECT_EQ(diary_page.value("width").toInt(), 1320);
    EXPECT_EQ(diary_page.value("height").toInt(), 860);
    EXPECT_EQ(program.labels(), (QStringList { "tracker", "work-diary" }));
    EXPECT_EQ(invoke(*tracker, "plugin:window|get_all_windows").value("value").toArray(),
        (QJsonArray { "tracker", "work-diary" }));

    // One profile: a value stored in one window reaches the other as a storage event.
    value_of(*diary, R"((window.__stored = new Promise((resolve) => addEventListener('storage',
        (event) => event.key === 'velkor-test-shared' && resolve(event.newValue))), {}))");
    value_of(*tracker, "(localStorage.setItem('velkor-test-shared', 'from-tracker'), {})");
    EXPECT_EQ(diary->evaluate("window.__stored").value.toString(), "from-tracker");

    // The profile rests in the data folder, which only its owner may enter.
    for (const auto& folder : { program.app_data_dir(), program.app_data_dir() / "webview" }) {
        struct stat status { };
        ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }

    // A notification reaches the desktop's service with its title, body and the application image.
    const QString log_path = qEnvironmentVariable("VELKOR_TEST_NOTIFICATIONS_LOG");
    ASSERT_FALSE(log_path.isEmpty()) << "run inside tests/support/session.sh";
    EXPECT_TRUE(invoke(*tracker, "plugin:notification|is_permission_granted").value("value").toBool());
    QJsonObject sent = invoke(*tracker, "plugin:notification|notify", R"({ options: { title: 'Velkor Tracker',
        body: 'بدأت تتبع عقد: اختبار', icon: 'app://app/icons/128x128.png' } })");
    EXPECT_TRUE(sent.value("ok").toBool()) << sent.value("error").toString().toStdString();
    QString logged;
    ASSERT_TRUE(wait_until([&] {
        logged = velkor::test::read_text_file(log_path.toStdString());
        return logged.contains(QStringLiteral("بدأت تتبع عقد: اختبار"));
    }));
    const QString call = logged.mid(logged.lastIndexOf("member=Notify"));
    EXPECT_TRUE(call.contains("string \"Velkor Tracker\"")) << call.toStdString();
    EXPECT_TRUE(call.contains("string \"image-data\"")) << call.toStdString();
    EXPECT_TRUE(call.contains("int32 128\n")) << call.toStdString();

    // Closing one of two windows ends nothing; closing the last ends the program with 0.
    EXPECT_TRUE(invoke(*tracker, "plugin:window|close", "{ label: 'work-diary' }").value("ok").toBool());
    ASSERT_TRUE(wait_until([&] { return program.labels() == QStringList { "tracker" }; }));
    EXPECT_TRUE(program.running());
    close_itself(*tracker);
    EXPECT_EQ(program.wait_for_exit(), 0) << program.standard_error().toStdString();
}

// gnome-keyring on a bus of the test's own, its login keyring made and then locked, as after a log-in
// that did not unlock it. Its prompts, and the program, show on a display of their own.
class LockedKeyring final {
public:
    ~LockedKeyring()
    {
        for (QProcess* process : { &m_keyring, &m_bus }) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        if (m_saved_display)
            qputenv("DISPLAY", *m_saved_display);
    }

    // False with the reason in `failure`.
    bool start(std::string& failure)
    {
        m_saved_display = qgetenv("DISPLAY");
        if (!m_screen.start(1280, 800))
            return (failure = "no display of its own"), false;
        m_screen.use();
        std::filesystem::create_directories(m_root / "data");
        std::filesystem::create_directories(m_root / "run");
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", QString::fromStdString((m_root / "data").string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((m_root / "run").string()));

        m_bus.setProcessEnvironment(environment);
        m_bus.start("dbus-daemon", { "--session", "--nofork", "--print-address=1" });
        if (!m_bus.waitForReadyRead(15000))
            return (failure = "the bus did not come up"), false;
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", m_address);

        m_keyring.setProcessEnvironment(environment);
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        m_keyring.setStandardErrorFile(QString::fromStdString((m_root / "keyring.log").string()));
        m_keyring.start("gnome-keyring-daemon", { "--foreground", "--unlock", "--components=secrets" });
        if (!m_keyring.waitForStarted(15000))
            return (failure = "the keyring did not start"), false;
        // Written out here: the test runs no event loop that would write it later.
        m_keyring.write("velkor-test");
        m_keyring.waitForBytesWritten(15000);
        m_keyring.closeWriteChannel();
        if (!run({ "gdbus", "wait", "--address", m_address, "--timeout", "15", "org.freedesktop.secrets" }))
            return (failure = "the keyring did not come up: " + read_text_file(m_root / "keyring.log").toStdString()),
                   false;
        if (!run({ "gdbus", "call", "--address", m_address, "--dest", "org.freedesktop.secrets", "--object-path",
                "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                "['/org/freedesktop/secrets/collection/login']" }))
            return (failure = "the keyring was not locked"), false;
        return true;
    }

    const QString& bus_address() const { return m_address; }

    // Waits for the keyring's prompt to show.
    bool prompt_shows()
    {
        return run({ "timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter" });
    }

    // Unlocks the keyring at its prompt, as the person would.
    bool answer_prompt()
    {
        QProcess search;
        search.start("timeout", { "20", "xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter" });
        if (!search.waitForFinished(30000) || search.exitCode() != 0)
            return false;
        const QString window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').front().trimmed();
        return run({ "xdotool", "windowfocus", "--sync", window }) && run({ "xdotool", "type", "velkor-test" })
            && run({ "xdotool", "key", "Return" });
    }

private:
    static bool run(const QStringList& command)
    {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(command.front(), command.mid(1));
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    velkor::testing::TempDir m_root;
    velkor::testing::PrivateXvfb m_screen;
    std::optional<QByteArray> m_saved_display;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
};

// The program on a keyring locked at log-in, whose prompt shows as the program asks for the session key.
class ProgramOnALockedKeyring : public ProgramTest {
protected:
    void SetUp() override
    {
        std::string failure;
        ASSERT_TRUE(m_keyring.start(failure)) << failure;
        m_program.start({}, { { "DBUS_SESSION_BUS_ADDRESS", m_keyring.bus_address() } });
        ASSERT_TRUE(m_keyring.prompt_shows());
        m_tracker = m_program.window("tracker");
        ASSERT_NE(m_tracker, nullptr) << m_program.standard_error().toStdString();
    }

    LockedKeyring m_keyring;
    ProgramRun m_program;
    DevToolsSession* m_tracker { nullptr };
};

// A locked keyring answers the session key only once a person has dealt with its prompt. The program goes
// on meanwhile: its window is shown and paints, and an ending signal ends it, well before the keyring's
// time limit.
TEST_F(ProgramOnALockedKeyring, WhileThePromptIsOpenTheWindowPaintsAndASignalEndsTheProgram)
{
    // Two frames: the compositor is fed by the GUI thread.
    auto painted = m_tracker->evaluate(
        "new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done('painted'))))");
    EXPECT_EQ(painted.value.toString(), "painted") << painted.error.toStdString();
    auto key = m_tracker->evaluate("Promise.race([__VELKOR_SHELL__.sessionKey().then(() => 'key', () => 'failure'),"
                                   " new Promise(done => setTimeout(() => done('waiting'), 0))])");
    EXPECT_EQ(key.value.toString(), "waiting");

    ASSERT_EQ(::kill(pid_t(m_program.process_id()), SIGTERM), 0);
    // The keyring's own limit is 30 s: a program that waited for it would still run.
    EXPECT_TRUE(wait_until([&] { return !m_program.running(); }, 10000));
    EXPECT_EQ(m_program.wait_for_exit(), 0) << m_program.standard_error().toStdString();
}

// The session key that arrives after the page has asked for it, once the person has unlocked the keyring,
// reaches the page.
TEST_F(ProgramOnALockedKeyring, TheSessionKeyReachesThePageOnceThePersonUnlocksTheKeyring)
{
    ASSERT_TRUE(m_keyring.answer_prompt());
    auto key = m_tracker->evaluate("__VELKOR_SHELL__.sessionKey().then(key => key.type + ' ' + key.extractable)");
    EXPECT_EQ(key.value.toString(), "secret false") << key.error.toStdString();
}

// A desktop's log-out and a service manager end the program with a signal: it ends as when its last
// window is closed, with what the page stored just before written out and the queue closed. Signals that
// come together are one request; one that comes after the grace ends an end that is stuck, at once.
TEST_F(ProgramTest, EndingSignalsEndItAsClosingDoesAndALateOneAtOnce)
{
    using namespace std::chrono_literals;
    struct Signal {
        int number;
        std::chrono::milliseconds after; // the previous signal
    };
    struct Case {
        const char* name;
        std::vector<Signal> sent;
        // The display server is stopped first: the end waits for it, as on a stuck desktop.
        bool display_held;
        int ending_signal; // 0: it ends with status 0
    };
    const auto after_the_grace
        = std::chrono::duration_cast<std::chrono::milliseconds>(velkor::shell::kSameRequestGrace) + 500ms;
    const std::vector<Case> cases {
        { "SIGTERM", { { SIGTERM, 0ms } }, false, 0 },
        { "SIGINT", { { SIGINT, 0ms } }, false, 0 },
        { "SIGHUP", { { SIGHUP, 0ms } }, false, 0 },
        { "SIGTERM, then SIGHUP 1 ms later", { { SIGTERM, 0ms }, { SIGHUP, 1ms } }, false, 0 },
        { "SIGHUP twice", { { SIGHUP, 0ms }, { SIGHUP, 0ms } }, false, 0 },
        { "SIGINT twice, 100 ms apart", { { SIGINT, 0ms }, { SIGINT, 100ms } }, false, 0 },
        { "SIGTERM, then SIGHUP after the grace", { { SIGTERM, 0ms }, { SIGHUP, after_the_grace } }, true, SIGHUP },
    };

    // A display of its own, to be stopped without touching other tests.
    velkor::testing::PrivateXvfb display;
    ASSERT_TRUE(display.start(1280, 800));
    ProgramRun program;
    program.set_environment("DISPLAY", QString::fromStdString(display.display_name()));
    const auto journal = program.app_data_dir() / "queue.db-wal";
    std::string stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program.start();
        DevToolsSession* tracker = program.window("tracker");
        ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();
        if (!stored.empty()) {
            EXPECT_EQ(
                tracker->evaluate("localStorage.getItem('velkor-test-ended')").value.toString().toStdString(), stored);
        }
        stored = c.name;
        // Open while the program runs; the last connection's close folds it into the database.
        EXPECT_TRUE(std::filesystem::exists(journal));
        value_of(*tracker,
            QStringLiteral("(localStorage.setItem('velkor-test-ended', '%1'), {})").arg(QString::fromUtf8(c.name)));
        if (c.display_held) {
            ASSERT_EQ(::kill(display.pid(), SIGSTOP), 0);
        }
        const auto process = pid_t(program.process_id());
        for (const Signal& signal : c.sent) {
            std::this_thread::sleep_for(signal.after);
            EXPECT_EQ(::kill(process, signal.number), 0);
        }
        const int status = program.wait_for_exit();
        const int ending_signal = program.ending_signal();
        if (c.display_held)
            ::kill(display.pid(), SIGCONT);
        if (c.ending_signal != 0) {
            EXPECT_EQ(ending_signal, c.ending_signal) << "status " << status;
            // What the page stored last may be lost then.
            stored.clear();
            continue;
        }
        EXPECT_EQ(status, 0) << program.standard_error().toStdString();
        EXPECT_FALSE(std::filesystem::exists(journal));
    }
}

// The desktop session's end through its session manager: the program lets the manager go on and, at its
// Die, quits as when every window is closed, with what the page stored just before written out.
TEST_F(ProgramTest, TheSessionManagersEndQuitsItAsClosingEveryWindowDoes)
{
    using namespace std::chrono_literals;
    velkor::testing::XsmpManager manager;
    ASSERT_TRUE(manager.start()) << manager.failure();
    auto log = [&] {
        std::string joined;
        for (const std::string& line : manager.log())
            joined += line + "; ";
        return joined;
    };
    ProgramRun program;
    program.set_environment("SESSION_MANAGER", QString::fromStdString(manager.address()));
    const auto journal = program.app_data_dir() / "queue.db-wal";
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString() << log();
    ASSERT_TRUE(manager.wait_for_registered(1, 30s)) << log();
    value_of(*tracker, settled(R"(window.__VELKOR_SHELL__.invoke('plugin:webview|create_webview_window', {
        options: { label: 'work-diary', title: 'سجل الساعات', url: '#/diary', width: 1320, height: 860,
        minWidth: 1100, minHeight: 760, resizable: true, decorations: true, focus: true, center: true } }))"));
    ASSERT_NE(program.window("work-diary"), nullptr);
    value_of(*tracker, "(localStorage.setItem('velkor-test-ended', 'the session ended'), {})");
    EXPECT_TRUE(std::filesystem::exists(journal));

    manager.end_session();
    EXPECT_EQ(manager.wait_for_decision(30s), velkor::testing::XsmpManager::Outcome::Dying) << log();
    EXPECT_EQ(program.wait_for_exit(), 0) << program.standard_error().toStdString();
    EXPECT_TRUE(manager.wait_for_all_closed(30s)) << log();
    EXPECT_FALSE(std::filesystem::exists(journal));

    expect_stored_at_the_next_start(program, "the session ended");
}

// A display server that goes away without a word (it crashed, or was ended) ends the program at once with
// status 1, as Qt does; what the page stored just before is written out and the queue's journal folded
// in all the same.
TEST_F(ProgramTest, ADisplayServerGoneEndsItWithWhatThePageStoredJustBefore)
{
    auto display = std::make_unique<velkor::testing::PrivateXvfb>();
    ASSERT_TRUE(display->start(1280, 800));
    ProgramRun program;
    program.set_environment("DISPLAY", QString::fromStdString(display->display_name()));
    const auto journal = program.app_data_dir() / "queue.db-wal";
    program.start();
    DevToolsSession* tracker = program.window("tracker");
    ASSERT_NE(tracker, nullptr) << program.standard_error().toStdString();
    EXPECT_TRUE(std::filesystem::exists(journal));
    value_of(*tracker, "(localStorage.setItem('velkor-test-ended', 'the display went'), {})");
    display.reset();
    EXPECT_EQ(program.wait_for_exit(), 1) << program.standard_error().toStdString();
    EXPECT_FALSE(std::filesystem::exists(journal));

    velkor::testing::PrivateXvfb next;
    ASSERT_TRUE(next.start(1280, 800));
    program.set_environment("DISPLAY", QString::fromStdString(next.display_name()));
    expect_stored_at_the_next_start(program, "the display went");
}

} // namespace
