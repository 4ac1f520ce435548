#pragma once
// One program window: a web view on the internal origin with its own page, web channel and bridge.
// Its page may not leave the internal origin; links to the web open in the default browser.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <optional>
#include <string>

class QWebChannel;

namespace velkor::shell {

class App;
class Bridge;

struct WindowOptions {
    std::string label;
    QUrl url;
    QString title;
    int width { 800 };
    int height { 600 };
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool resizable { true };
    bool decorations { true };
    bool focus { true };
    bool center { false };
    bool visible { true };
};

// Keeps the page on the internal origin and hands web and mail addresses to the default browser.
class AppPage final : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

private:
    QUrl m_last_internal_url; // where the page goes back to when it lands elsewhere
};

// Only http, https and mailto addresses go to the opener: anything else could start a program.
void open_in_default_browser(const QUrl& url);

class AppWindow final : public QWebEngineView {
    Q_OBJECT
public:
    AppWindow(App& app, const WindowOptions& options);
    ~AppWindow() override;

    const std::string& label() const { return m_label; }
    // The address the window was made with; the page may have moved on to another route since.
    const QUrl& start_url() const { return m_start_url; }
    AppPage& app_page() { return *m_page; }

    void show_window();
    void focus_window();
    void center_on_screen();
    void set_user_resizable(bool resizable);
    bool is_user_resizable() const { return m_resizable; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    App& m_app;
    std::string m_label;
    QUrl m_start_url;
    AppPage* m_page { nullptr };
    QWebChannel* m_channel { nullptr };
    Bridge* m_bridge { nullptr };
    bool m_resizable { true };
    bool m_forgotten { false };
};

} // namespace velkor::shell
