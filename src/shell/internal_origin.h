#pragma once
// The internal origin app://localhost: its scheme, the test of an address against it, and the handler
// that answers its requests from the embedded web files.

#include "base/web_files.h"

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace velkor::shell {

inline constexpr const char* kInternalScheme = "app";
inline constexpr const char* kInternalHost = "localhost";

// Must run before the application object exists; later calls do nothing.
void register_internal_scheme();

// True for addresses of exactly app://localhost (no port, no user information).
bool is_internal_origin(const QUrl& url);

// "app://localhost/" + `relative`, resolved as a browser would (so "index.html#/settings" keeps its route).
QUrl internal_url(const QString& relative);

class InternalSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    InternalSchemeHandler(const EmbeddedAssets& assets, QObject* parent);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const EmbeddedAssets& m_assets;
};

} // namespace velkor::shell
