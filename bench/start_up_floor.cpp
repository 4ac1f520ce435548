// The anchor of the start-up benchmark: the least a Qt WebEngine program does to show the program's web
// interface. One window of the main window's size on the default profile, the embedded files served from
// the same secure custom scheme, no bridge, no tray, no setup. Composited in software as the program is;
// with the argument `gl`, on the engine's default GL compositing instead (for comparison).

#include "base/web_files.h"

#include <QApplication>
#include <QBuffer>
#include <QQuickWindow>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <string_view>

namespace {

class Handler final : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QByteArray path = job->requestUrl().path().toUtf8();
        const velkor::EmbeddedAssets& assets = velkor::embedded_web_assets();
        for (const std::string_view key :
            { std::string_view(path.constData(), std::size_t(path.size())), std::string_view("/index.html") }) {
            for (const velkor::EmbeddedFile& file : assets.files) {
                if (file.key != key)
                    continue;
                auto bytes = velkor::lookup_web_file(assets, key);
                if (!bytes)
                    break;
                auto* body = new QBuffer(job);
                body->setData(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
                body->open(QIODevice::ReadOnly);
                job->reply(QByteArray(file.content_type.data(), qsizetype(file.content_type.size())), body);
                return;
            }
        }
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QWebEngineUrlScheme scheme("app");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    if (argc > 1 && std::string_view(argv[1]) == "gl")
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    else
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);

    Handler handler;
    QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("app", &handler);
    QWebEngineView view;
    view.resize(1240, 860);
    view.load(QUrl(QStringLiteral("app://localhost/index.html")));
    view.show();
    return application.exec();
}
