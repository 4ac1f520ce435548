// Window operations on windows by label; without `label` an operation acts on the calling window.

#include "shell/app.h"
#include "shell/app_window.h"
#include "shell/plugins/plugins.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace velkor::shell {

namespace {

using WindowAction = std::function<Result<nlohmann::json>(AppWindow& window, const OperationArgs& args)>;

// Turns a per-window action into an operation: it reads the optional label, finds that window,
// runs the action and maps its Result to a resolve or a reject.
Operation on_window(std::string name, WindowAction action)
{
    return [name = std::move(name), action = std::move(action)](OperationCall& call) {
        OperationArgs args(call.args, name);
        auto label = args.optional_text("label");
        if (!label) {
            call.responder.reject(std::move(label).error());
            return;
        }
        // Without a label the calling window is meant, so {} sent from "main" acts on "main"; an
        // unknown label is rejected with "window not found".
        AppWindow* window = call.app.find_window(label->value_or(call.window_label));
        if (!window) {
            call.responder.reject("window not found");
            return;
        }
        // The same args are handed on, so an action can read its own fields, such as the value of
        // set_resizable.
        auto result = action(*window, args);
        if (result)
            call.responder.resolve(*result);
        else
            call.responder.reject(std::move(result).error());
    };
}

// An 800 by 600 size becomes {"width": 800, "height": 600}.
nlohmann::json size_of(const QSize& size)
{
    return { { "width", size.width() }, { "height", size.height() } };
}

// A point becomes {"x": ..., "y": ...}, in the same coordinates as the Qt geometry it was taken
// from.
nlohmann::json point_of(const QPoint& point)
{
    return { { "x", point.x() }, { "y", point.y() } };
}

} // namespace

Plugin make_window_module()
{
    Plugin module { "window", {} };
    auto& ops = module.operations;

    // Takes no label and acts on no single window, so it is registered directly rather than
    // through on_window.
    ops["get_all_windows"] = [](OperationCall& call) { call.responder.resolve(call.app.window_labels()); };

    ops["show"] = on_window("show", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        window.show_window();
        // Actions that only do something answer with a JSON null.
        return nlohmann::json();
    });
    ops["set_focus"] = on_window("set_focus", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        window.focus_window();
        return nlohmann::json();
    });
    ops["center"] = on_window("center", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        window.center_on_screen();
        return nlohmann::json();
    });
    ops["close"] = on_window("close", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        // Closed after the answer has left, so that a window closing itself still hears back.
        QTimer::singleShot(0, &window, &QWidget::close);
        // The null answer goes out at once; because the window is the timer's context, the queued
        // close is dropped if the window is destroyed first.
        return nlohmann::json();
    });
    ops["set_resizable"]
        = on_window("set_resizable", [](AppWindow& window, const OperationArgs& args) -> Result<nlohmann::json> {
              // The value is required, and a missing or non-boolean value rejects the call without
              // touching the window.
              auto value = args.boolean("value");
              if (!value)
                  return fail(std::move(value).error());
              window.set_user_resizable(*value);
              return nlohmann::json();
          });
    ops["title"] = on_window("title", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        return nlohmann::json(window.windowTitle().toStdString());
    });
    // The inner size is the widget's own size without the frame; the outer size uses
    // frameGeometry, which includes the window frame.
    ops["inner_size"] = on_window("inner_size",
        [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> { return size_of(window.size()); });
    ops["outer_size"] = on_window("outer_size", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        return size_of(window.frameGeometry().size());
    });
    // The inner position is the top-left of the client area; the outer position is the top-left of
    // the frame, so the two differ by the frame's border and title bar.
    ops["inner_position"]
        = on_window("inner_position", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              return point_of(window.geometry().topLeft());
          });
    ops["outer_position"]
        = on_window("outer_position", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              return point_of(window.frameGeometry().topLeft());
          });
    ops["scale_factor"]
        = on_window("scale_factor", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              // The ratio of device pixels to logical pixels, as a double, such as 2.0 on a
              // display scaled to twice the size.
              return nlohmann::json(window.devicePixelRatioF());
          });
    ops["is_visible"] = on_window("is_visible", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        return nlohmann::json(window.isVisible());
    });
    ops["is_focused"] = on_window("is_focused", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
        // True only while this window is the application's active window, the one that receives
        // keyboard input.
        return nlohmann::json(window.isActiveWindow());
    });
    ops["is_resizable"]
        = on_window("is_resizable", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              return nlohmann::json(window.is_user_resizable());
          });
    ops["is_minimized"]
        = on_window("is_minimized", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              return nlohmann::json(window.isMinimized());
          });
    ops["is_maximized"]
        = on_window("is_maximized", [](AppWindow& window, const OperationArgs&) -> Result<nlohmann::json> {
              return nlohmann::json(window.isMaximized());
          });
    return module;
}

} // namespace velkor::shell
