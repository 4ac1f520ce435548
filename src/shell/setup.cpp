/*
 * Fills the app's shared command context in a fixed order: the upload queue, then a started
 * activity monitor, then the tray built from the decoded icon. The first step that fails ends
 * setup with its error, and results stored by earlier steps stay in the context.
 */
#include "shell/setup.h"

#include "activity/activity.h"
#include "base/app_config.h"
#include "queue/queue.h"
#include "shell/tray.h"

#include <QImage>

namespace velkor::shell {

Result<void, SetupError> setup_app(App& app)
{
    CommandContext& shared = app.command_context();

    auto queue = open_queue(shared.app);
    if (!queue)
        return fail(SetupError::failed(queue.error().display_text()));
    shared.queue = std::move(queue).value();

    auto monitor = std::make_shared<ActivityMonitor>(ActivityMonitor::create());
    if (auto started = monitor->start(); !started)
        return fail(SetupError::failed(started.error()));
    shared.monitor = std::move(monitor);

    const auto png = tray_icon_png();
    QImage icon;
    // A PNG that does not decode is reported as fatal, unlike the other steps' failures.
    const bool decoded = icon.loadFromData(png.data(), static_cast<int>(png.size()), "PNG");
    if (!decoded)
        return fail(SetupError::fatal("tray icon missing"));

    auto tray = Tray::create(app, icon.convertToFormat(QImage::Format_RGBA8888));
    if (!tray)
        return fail(SetupError::failed(std::move(tray).error()));
    app.keep_tray(std::move(tray).value());
    return {};
}

} // namespace velkor::shell
