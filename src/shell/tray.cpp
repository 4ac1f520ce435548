/*
 * Builds the tray icon and its context menu, and routes their Qt signals into two handlers that
 * show or open the app's windows or end it. Menu actions carry their item id into
 * on_tray_menu_event. Icon activations are turned into TrayIconEvent values for
 * on_tray_icon_event, which opens a window only on a left click. show_or_create_window brings a
 * window with a given label forward, or creates one at the internal origin. Tray owns the menu and
 * the icon, and their lambdas hold App by reference.
 */
#include "shell/tray.h"

#include "shell/app.h"
#include "shell/internal_origin.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <array>

namespace velkor::shell {

namespace {

struct MenuItem {
    std::string_view id;
    std::string_view label;
};

// The order here is the menu's order; the item with id tray-quit is set apart by a separator added
// just before it.
constexpr std::array kMenuItems {
    MenuItem { "tray-open", "فتح التطبيق" },
    MenuItem { "tray-settings", "الإعدادات" },
    MenuItem { "tray-about", "حول" },
    MenuItem { "tray-quit", "إنهاء" },
};

QString qt_text(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The window is looked up by label first, so a second request for the same label reuses that
// window instead of making another.
Result<void> show_or_create_window(App& app, std::string_view label, std::string_view title, std::string_view route)
{
    if (AppWindow* window = app.find_window(label)) {
        window->show_window();
        window->focus_window();
        return {};
    }
    WindowOptions options;
    options.label = std::string(label);
    // The route becomes the fragment: route /settings gives index.html#/settings under the
    // internal origin.
    options.url = internal_url(QStringLiteral("index.html#") + qt_text(route));
    options.title = qt_text(title);
    options.width = 360;
    options.height = 640;
    options.resizable = false;
    options.center = true;
    auto created = app.create_window(options);
    if (!created)
        return fail(std::move(created).error());
    return {};
}

void on_tray_menu_event(App& app, const TrayMenuEvent& event)
{
    // A window that cannot be shown or made shows nothing and is not reported.
    if (event.id == "tray-open")
        (void)show_or_create_window(app, kTrackerWindow.label, kTrackerWindow.title, kTrackerWindow.route);
    else if (event.id == "tray-settings")
        (void)show_or_create_window(app, kSettingsWindow.label, kSettingsWindow.title, kSettingsWindow.route);
    else if (event.id == "tray-about")
        (void)show_or_create_window(app, kAboutWindow.label, kAboutWindow.title, kAboutWindow.route);
    else if (event.id == "tray-quit")
        app.exit(0);
}

void on_tray_icon_event(App& app, const TrayIconEvent& event)
{
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left)
        (void)show_or_create_window(app, kTrackerWindow.label, kTrackerWindow.title, kTrackerWindow.route);
}

Result<std::unique_ptr<Tray>> Tray::create(App& app, const QImage& icon)
{
    // The constructor is private, so make_unique cannot reach it here.
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_menu = std::make_unique<QMenu>();
    for (std::size_t index = 0; index < kMenuItems.size(); ++index) {
        const MenuItem& item = kMenuItems[index];
        if (item.id == "tray-quit")
            tray->m_menu->addSeparator();
        // No accelerators: the labels carry no '&', and none is set.
        QAction* action = tray->m_menu->addAction(qt_text(item.label));
        action->setObjectName(qt_text(item.id));
        action->setEnabled(true);
        // The id is copied into the lambda, and the menu as context object ends the connection
        // when the menu is destroyed; app is only referenced, so it must outlive the tray.
        QObject::connect(action, &QAction::triggered, tray->m_menu.get(),
            [&app, id = std::string(item.id)] { on_tray_menu_event(app, TrayMenuEvent { id }); });
    }

    tray->m_icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(icon)));
    tray->m_icon->setContextMenu(tray->m_menu.get());
    QMenu* menu = tray->m_menu.get();
    QObject::connect(
        tray->m_icon.get(), &QSystemTrayIcon::activated, menu, [&app, menu](QSystemTrayIcon::ActivationReason reason) {
            switch (reason) {
            case QSystemTrayIcon::Trigger:
                // The left button opens the menu as well as the right one does.
                on_tray_icon_event(
                    app, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::ButtonState::Up });
                menu->popup(QCursor::pos());
                break;
            // on_tray_icon_event acts only on a left click, so a double or middle click reaches it
            // but opens nothing.
            case QSystemTrayIcon::DoubleClick:
                on_tray_icon_event(app, { TrayIconEvent::Kind::DoubleClick });
                break;
            case QSystemTrayIcon::MiddleClick:
                on_tray_icon_event(
                    app, { TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::ButtonState::Up });
                break;
            default:
                break;
            }
        });
    tray->m_icon->show();
    return tray;
}

Tray::~Tray()
{
    // The icon refers to the menu; it goes first.
    m_icon.reset();
    m_menu.reset();
}

} // namespace velkor::shell
