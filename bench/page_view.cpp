// The capture benchmark's documentation screen: one local HTML page in a web view that fills the screen,
// composited in software. Prints a line once the page has loaded.
//   page_view <file.html>

#include <QApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // The benchmark machines run as root, where the engine's sandbox cannot start; the page is a local file.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication application(argc, argv);
    QWebEngineView view;
    view.setWindowFlags(Qt::FramelessWindowHint);
    view.setGeometry(application.primaryScreen()->geometry());
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool loaded) {
        std::puts(loaded ? "loaded" : "failed");
        std::fflush(stdout);
    });
    view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.show();
    return application.exec();
}
