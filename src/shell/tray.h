#pragma once
// The tray icon with its four-item menu, its two handlers, and show_or_create_window, with which the tray
// brings a window forward or opens it.

#include "platform/result.h"

#include <QImage>

#include <memory>
#include <string>
#include <string_view>

class QMenu;
class QSystemTrayIcon;

namespace velkor::shell {

class App;

struct TrayWindow {
    std::string_view label;
    std::string_view title;
    std::string_view route;
};

inline constexpr TrayWindow kTrackerWindow { "tracker", "Velkor Tracker", "/tracker" };
inline constexpr TrayWindow kSettingsWindow { "settings", "إعدادات Velkor", "/settings" };
inline constexpr TrayWindow kAboutWindow { "about", "حول Velkor", "/about" };

struct TrayMenuEvent {
    std::string id;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Down, Up };
    Kind kind { Kind::Click };
    Button button { Button::Left };
    ButtonState state { ButtonState::Up };
};

// Shows and focuses the window with `label`, or makes it: 360 x 640, not resizable, centred, at
// "index.html#" + route. The error is the one of making the window.
Result<void> show_or_create_window(App& app, std::string_view label, std::string_view title, std::string_view route);

void on_tray_menu_event(App& app, const TrayMenuEvent& event);
void on_tray_icon_event(App& app, const TrayIconEvent& event);

// Owns the tray icon and its menu for the life of the application.
class Tray final {
public:
    // `icon` is the decoded tray image. Fails with a text when the menu or the icon cannot be made.
    static Result<std::unique_ptr<Tray>> create(App& app, const QImage& icon);
    ~Tray();

    QMenu& menu() { return *m_menu; }
    QSystemTrayIcon& icon() { return *m_icon; }

private:
    Tray() = default;

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace velkor::shell
