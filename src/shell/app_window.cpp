#include "shell/app_window.h"

#include "platform/opener.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/internal_origin.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <array>
#include <tuple>

namespace velkor::shell {

void open_in_default_browser(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("mailto"))
        return;
    // Nothing to tell the page: the address either opens in the browser or not at all. This is the GUI
    // thread, so the opener's answer is not awaited.
    (void)platform::open_url(url.toString(QUrl::FullyEncoded).toStdString(), std::chrono::milliseconds(0));
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    // window.open and target="_blank": never a program window; web addresses go to the browser.
    connect(this, &QWebEnginePage::newWindowRequested, this,
        [](QWebEngineNewWindowRequest& request) { open_in_default_browser(request.requestedUrl()); });
    // about:blank commits without a navigation request, so acceptNavigationRequest never sees it: a page
    // that lands anywhere but the internal origin goes back to where it was.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        if (is_internal_origin(url))
            m_last_internal_url = url;
        else if (!url.isEmpty() && m_last_internal_url.isValid())
            load(m_last_internal_url);
    });
    // The page asks for no device or desktop permission that the program would want to give. Qt 6.8
    // replaced the feature permissions with QWebEnginePermission; Debian 12 has Qt 6.4.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    connect(
        this, &QWebEnginePage::permissionRequested, this, [](QWebEnginePermission permission) { permission.deny(); });
#else
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
        [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
        });
#endif
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame)
{
    if (is_internal_origin(url))
        return true;
    if (!is_main_frame)
        return true; // frames of other origins never get the bridge; they may show what they like
    open_in_default_browser(url);
    return false;
}

AppWindow::AppWindow(App& app, const WindowOptions& options)
    : m_app(app)
    , m_label(options.label)
    , m_start_url(options.url)
    , m_resizable(options.resizable)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(options.title);
    if (!options.decorations)
        setWindowFlag(Qt::FramelessWindowHint);
    if (!options.focus)
        setAttribute(Qt::WA_ShowWithoutActivating);

    m_page = new AppPage(&app.profile(), this);
    m_channel = new QWebChannel(m_page);
    m_bridge = new Bridge(app, m_label, *m_page);
    m_bridge->setParent(m_channel);
    m_channel->registerObject(QStringLiteral("velkor"), m_bridge);
    m_page->setWebChannel(m_channel, QWebEngineScript::ApplicationWorld);

    for (auto [name, world, source] : {
             std::tuple { "velkor-channel", QWebEngineScript::ApplicationWorld,
                 bridge_channel_script(app.web_channel_library()) },
             std::tuple { "velkor-shell", QWebEngineScript::MainWorld, bridge_page_script(m_label) },
         }) {
        QWebEngineScript script;
        script.setName(QString::fromLatin1(name));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(world);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(source);
        m_page->scripts().insert(script);
    }
    connect(m_page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
    setPage(m_page);

    resize(options.width, options.height);
    if (options.min_width || options.min_height)
        setMinimumSize(options.min_width.value_or(0), options.min_height.value_or(0));
    if (options.max_width || options.max_height)
        setMaximumSize(options.max_width.value_or(QWIDGETSIZE_MAX), options.max_height.value_or(QWIDGETSIZE_MAX));
    if (!options.resizable)
        setFixedSize(options.width, options.height);
    if (options.center)
        center_on_screen();

    m_page->load(options.url);
    if (options.visible)
        show_window();
    if (options.visible && options.focus)
        focus_window();
}

AppWindow::~AppWindow()
{
    if (!m_forgotten)
        m_app.forget_window(this);
}

void AppWindow::show_window()
{
    show();
}

void AppWindow::focus_window()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void AppWindow::center_on_screen()
{
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
}

void AppWindow::set_user_resizable(bool resizable)
{
    m_resizable = resizable;
    if (resizable) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        setFixedSize(size());
    }
}

void AppWindow::closeEvent(QCloseEvent* event)
{
    QWebEngineView::closeEvent(event);
    // A closed window's label is free at once, though the object goes a moment later.
    if (event->isAccepted() && !m_forgotten) {
        m_forgotten = true;
        m_app.forget_window(this);
    }
}

void AppWindow::contextMenuEvent(QContextMenuEvent* event)
{
    // Editing only: no navigation, reload, source view or saving inside a program window.
    static constexpr std::array kKept {
        QWebEnginePage::Undo,
        QWebEnginePage::Redo,
        QWebEnginePage::Cut,
        QWebEnginePage::Copy,
        QWebEnginePage::Paste,
        QWebEnginePage::PasteAndMatchStyle,
        QWebEnginePage::SelectAll,
        QWebEnginePage::CopyLinkToClipboard,
        QWebEnginePage::CopyImageToClipboard,
    };
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        bool kept = action->isSeparator();
        for (auto web_action : kKept)
            kept = kept || action == m_page->action(web_action);
        if (!kept)
            menu->removeAction(action);
    }
    bool any = false;
    for (QAction* action : menu->actions())
        any = any || !action->isSeparator();
    if (!any) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace velkor::shell
