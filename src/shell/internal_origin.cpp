#include "shell/internal_origin.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <mutex>

namespace velkor::shell {

void register_internal_scheme()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        QWebEngineUrlScheme scheme(kInternalScheme);
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        // Secure: the page needs a secure context (Web Crypto for the sign-in, random UUIDs).
        // CORS-enabled: the page loads its module script and style sheet in CORS mode.
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
        QWebEngineUrlScheme::registerScheme(scheme);
    });
}

bool is_internal_origin(const QUrl& url)
{
    return url.scheme() == QLatin1String(kInternalScheme) && url.host() == QLatin1String(kInternalHost)
        && url.port() == -1 && url.userInfo().isEmpty();
}

QUrl internal_url(const QString& relative)
{
    return QUrl(QStringLiteral("app://localhost/")).resolved(QUrl(relative));
}

InternalSchemeHandler::InternalSchemeHandler(const EmbeddedAssets& assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent)
    , m_assets(assets)
{
}

void InternalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (!is_internal_origin(url) || (job->requestMethod() != "GET" && job->requestMethod() != "HEAD")) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path still carries its escapes: serving decodes it the one way the lookup expects.
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    auto served = serve_web_path(m_assets, std::string_view(path.constData(), static_cast<std::size_t>(path.size())));
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* body = new QBuffer(job);
    body->setData(reinterpret_cast<const char*>(served->bytes.data()), static_cast<qsizetype>(served->bytes.size()));
    body->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->content_type), body);
}

} // namespace velkor::shell
