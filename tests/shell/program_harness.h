#pragma once
// Runs the real program in a fresh data folder with the browser engine's DevTools server on a free
// loopback port, and finds its windows by their bridge label. A stand-in `xdg-open` on PATH records
// every address the program hands to the default browser.

#include "shell/devtools_client.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace velkor::test {

inline quint16 free_loopback_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// What every test run of the engine needs: a DevTools port, and no sandbox when the tests run as root.
inline void add_engine_environment(QProcessEnvironment& environment, quint16 devtools_port)
{
    environment.insert("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(devtools_port));
    environment.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

inline QString read_text_file(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

class ProgramRun final {
public:
    // `program` is the real program unless a benchmark runs another one the same way.
    explicit ProgramRun(QString program = QStringLiteral(VELKOR_PROGRAM))
        : m_program(std::move(program))
    {
        std::filesystem::create_directories(m_dir / "bin");
        std::filesystem::create_directories(m_dir / "data");
        const auto opener = m_dir / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$VELKOR_TEST_OPENED_LOG\"\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    }

    ~ProgramRun()
    {
        m_sessions.clear();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    std::filesystem::path data_home() const { return m_dir / "data"; }
    std::filesystem::path app_data_dir() const { return data_home() / "com.velkor.tracker.pro"; }
    quint16 devtools_port() const { return m_port; }

    // A variable that the next starts set besides the test's own environment.
    void set_environment(const QString& name, const QString& value) { m_environment.insert(name, value); }

    // May run again once the program has ended: the next run keeps the same data folder. `extra` is added
    // to the environment of this start only (a bus of the test's own).
    void start(const QStringList& arguments = {}, const std::map<QString, QString>& extra = {})
    {
        m_sessions.clear();
        m_port = free_loopback_port();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(m_environment);
        add_engine_environment(environment, m_port);
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data_home().string()));
        environment.insert("PATH", QString::fromStdString((m_dir / "bin").string()) + ":" + environment.value("PATH"));
        environment.insert("VELKOR_TEST_OPENED_LOG", QString::fromStdString((m_dir / "opened.log").string()));
        for (const auto& [name, value] : extra)
            environment.insert(name, value);
        m_process.setProcessEnvironment(environment);
        // Files, not pipes: a program that the program starts anew (a restart) keeps writing after this one.
        m_process.setStandardOutputFile(QString::fromStdString((m_dir / "stdout.log").string()));
        m_process.setStandardErrorFile(QString::fromStdString((m_dir / "stderr.log").string()));
        m_process.start(m_program, arguments);
    }

    // The window whose bridge says `label`, once its page has loaded; null when none appears.
    DevToolsSession* window(const QString& label)
    {
        DevToolsSession* found = nullptr;
        wait_until([&] {
            if (m_process.state() == QProcess::NotRunning)
                return true;
            found = find_window(label);
            return found != nullptr;
        });
        return found;
    }

    // Closes every DevTools session (an open one keeps the engine busier than the program alone);
    // window() opens them again.
    void disconnect() { m_sessions.clear(); }

    // The labels of the program's pages, as their bridges report them.
    QStringList labels()
    {
        QStringList labels;
        refresh();
        for (auto& [id, entry] : m_sessions) {
            if (!entry.label.isEmpty() && entry.session->is_open())
                labels.append(entry.label);
        }
        labels.sort();
        return labels;
    }

    // The exit status, or -1 when the program crashed or did not end.
    int wait_for_exit()
    {
        wait_until([&] { return m_process.state() == QProcess::NotRunning; });
        if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

    // The signal that ended the program; 0 while it runs or when it exited.
    int ending_signal() const
    {
        if (m_process.state() != QProcess::NotRunning || m_process.exitStatus() != QProcess::CrashExit)
            return 0;
        return m_process.exitCode();
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 process_id() const { return m_process.processId(); }
    QString standard_error() const { return read_text_file(m_dir / "stderr.log"); }
    QStringList opened_addresses() const
    {
        return read_text_file(m_dir / "opened.log").split('\n', Qt::SkipEmptyParts);
    }

private:
    struct Entry {
        std::unique_ptr<DevToolsSession> session;
        QString label;
    };

    void refresh()
    {
        auto targets = list_targets(m_port);
        if (!targets)
            return;
        for (const DevToolsTarget& target : *targets) {
            if (!target.url.startsWith(QLatin1String("app://localhost/")))
                continue;
            Entry& entry = m_sessions[target.id];
            if (!entry.session) {
                entry.session = std::make_unique<DevToolsSession>();
                if (!entry.session->open(m_port, target.websocket_path)) {
                    m_sessions.erase(target.id);
                    continue;
                }
            }
            if (entry.label.isEmpty()) {
                auto label = entry.session->evaluate(
                    QStringLiteral("document.readyState === 'complete' && window.__VELKOR_SHELL__"
                                   " ? __VELKOR_SHELL__.windowLabel : ''"));
                if (label.ok)
                    entry.label = label.value.toString();
            }
        }
    }

    DevToolsSession* find_window(const QString& label)
    {
        refresh();
        for (auto& [id, entry] : m_sessions) {
            if (entry.label == label && entry.session->is_open())
                return entry.session.get();
        }
        return nullptr;
    }

    QString m_program;
    velkor::testing::TempDir m_dir;
    QProcess m_process;
    QProcessEnvironment m_environment;
    quint16 m_port { 0 };
    std::map<QString, Entry> m_sessions;
};

// Wraps `call` (an expression that yields a promise) so that both outcomes come back as values:
// {ok: true, value} or {ok: false, error, type: typeof error}.
inline QString settled(const QString& call)
{
    return QStringLiteral("(async () => { try { return { ok: true, value: await (%1) }; } catch (error) {"
                          " return { ok: false, error: error, type: typeof error }; } })()")
        .arg(call);
}

} // namespace velkor::test
