// Desktop notifications through the desktop's notification service (org.freedesktop.Notifications).

#include "shell/app.h"
#include "shell/plugins/plugins.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QImage>
#include <QUrl>

#include <cstddef>
#include <memory>

namespace velkor::embedded {
extern const unsigned char kAppIcon128Png[];
extern const std::size_t kAppIcon128Png_size;
} // namespace velkor::embedded

namespace velkor::shell {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The "image-data" hint: raw RGBA pixels, so the desktop needs no file of ours.
struct NotificationImage {
    // Filled from the decoded image; has_alpha, bits_per_sample and channels keep their defaults,
    // which describe the RGBA8888 pixels made below.
    int width { 0 };
    int height { 0 };
    int row_stride { 0 };
    bool has_alpha { true };
    int bits_per_sample { 8 };
    int channels { 4 };
    QByteArray pixels;
};

// Writes the fields as one D-Bus structure in the order of the image-data hint's (iiibiiay)
// signature; changing a field's order or type changes that signature.
QDBusArgument& operator<<(QDBusArgument& argument, const NotificationImage& image)
{
    argument.beginStructure();
    argument << image.width << image.height << image.row_stride << image.has_alpha << image.bits_per_sample
             << image.channels << image.pixels;
    argument.endStructure();
    return argument;
}

// The reading side, which qDBusRegisterMetaType needs alongside the writing one.
const QDBusArgument& operator>>(const QDBusArgument& argument, NotificationImage& image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.row_stride >> image.has_alpha >> image.bits_per_sample
        >> image.channels >> image.pixels;
    argument.endStructure();
    return argument;
}

} // namespace
} // namespace velkor::shell

// Lets QVariant::fromValue hold the image so it can sit in the hints map.
Q_DECLARE_METATYPE(velkor::shell::NotificationImage)

namespace velkor::shell {

namespace {

// The application image that the web interface names as /icons/128x128.png, decoded once.
const std::optional<NotificationImage>& application_image()
{
    // If the embedded PNG does not decode, this stays empty and notify sends no image at all.
    static const std::optional<NotificationImage> image = []() -> std::optional<NotificationImage> {
        QImage decoded;
        if (!decoded.loadFromData(embedded::kAppIcon128Png, static_cast<int>(embedded::kAppIcon128Png_size), "PNG"))
            return std::nullopt;
        // RGBA8888 lays each pixel out as the bytes R, G, B, A; a 128-pixel-wide image gives a row
        // stride of 512 bytes, and 65536 bytes for 128 rows.
        decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
        NotificationImage result;
        result.width = decoded.width();
        result.height = decoded.height();
        result.row_stride = static_cast<int>(decoded.bytesPerLine());
        result.pixels = QByteArray(
            reinterpret_cast<const char*>(decoded.constBits()), static_cast<qsizetype>(decoded.sizeInBytes()));
        return result;
    }();
    return image;
}

bool names_application_image(const std::string& icon)
{
    const QString path = QUrl(QString::fromStdString(icon)).path();
    return path.endsWith(QLatin1String("/icons/128x128.png"));
}

void notify(OperationCall& call)
{
    OperationArgs args(call.args, "notify");
    auto options = args.object("options");
    if (!options) {
        call.responder.reject(std::move(options).error());
        return;
    }
    OperationArgs fields(*options, "notify");
    auto title = fields.text("title");
    auto body = fields.optional_text("body");
    auto icon = fields.optional_text("icon");
    // Checked in the order title, body, icon; only the first failure is reported.
    for (const std::string* error :
        { title ? nullptr : &title.error(), body ? nullptr : &body.error(), icon ? nullptr : &icon.error() }) {
        if (error) {
            call.responder.reject(*error);
            return;
        }
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        call.responder.reject(
            "the desktop notification service is not available: " + bus.lastError().message().toStdString());
        return;
    }
    QVariantMap hints;
    // Any other icon is left out rather than passed on, and the app_icon argument below stays
    // empty.
    if (*icon && names_application_image(**icon) && application_image()) {
        qDBusRegisterMetaType<NotificationImage>();
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(*application_image()));
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The Notify arguments in the specification's order: application name, 0 to replace no earlier
    // notification, no icon name, summary, body, no actions, the hints, and -1 for the server's
    // default timeout.
    message << QString::fromStdString(call.app.context().config.product_name) << 0u << QString()
            << QString::fromStdString(*title) << QString::fromStdString(body->value_or("")) << QStringList() << hints
            << -1;
    // Asynchronous, so the GUI thread does not wait on the service; the watcher is a child of the
    // GUI context.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), &call.app.gui_context());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [responder = call.responder](QDBusPendingCallWatcher* finished) {
            // The service answers with the new notification's id, which is not passed on; the page
            // gets null.
            QDBusPendingReply<unsigned int> reply = *finished;
            if (reply.isError())
                responder.reject("notification failed: " + reply.error().message().toStdString());
            else
                responder.resolve(nullptr);
            finished->deleteLater();
        });
}

} // namespace

Plugin make_notification_plugin()
{
    Plugin plugin { "notification", {} };
    auto& ops = plugin.operations;
    // The desktop's notification service asks for no permission.
    ops["is_permission_granted"] = [](OperationCall& call) { call.responder.resolve(true); };
    ops["request_permission"] = [](OperationCall& call) { call.responder.resolve("granted"); };
    ops["permission_state"] = [](OperationCall& call) { call.responder.resolve("granted"); };
    ops["notify"] = notify;
    return plugin;
}

} // namespace velkor::shell
