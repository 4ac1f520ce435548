// The updater plugin: checks the update manifest of the compiled-in configuration, downloads and verifies
// a package and installs it. Its settings come from `App::context().updater()`.

#include "shell/plugins/updater_plugin.h"

#include "base/build_config.h"
#include "base/utf8.h"
#include "shell/app.h"
#include "shell/plugins/plugins.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <utility>

namespace velkor::shell {

namespace {

// The manifest's size limit, 1 << 20 = 1,048,576 bytes, enforced by the data handler in
// check_endpoint.
constexpr std::size_t kManifestCap = 1 << 20;

std::string to_std(const QString& text)
{
    return text.toStdString();
}

// Through UTF-16, which both sides convert exactly on every platform (user folders may be Arabic).
std::filesystem::path to_path(const QString& text)
{
    return std::filesystem::path(text.toStdU16String());
}

QString from_path(const std::filesystem::path& path)
{
    return QString::fromStdU16String(path.u16string());
}

// One https GET with the updater's rules: every redirect must stay on https, a stall past the time-out
// ends it, and `on_start` sees the final status and declared length before any byte is handed on.
class Fetch final : public QObject {
public:
    // What on_start receives: the HTTP status, 0 when the reply carries none, and the
    // Content-Length only when the server declared one.
    struct Start {
        int status { 0 };
        std::optional<std::uint64_t> content_length;
    };
    using OnStart = std::function<Result<void>(const Start&)>;
    using OnData = std::function<Result<void>(const QByteArray&)>;
    using OnDone = std::function<void(Result<void>)>;

    // `what` names the request in messages: "the update manifest request", "the update package download".
    static void start(QNetworkAccessManager& network, const QSslConfiguration& tls, const std::string& url,
        std::string what, std::chrono::milliseconds stall_timeout, OnStart on_start, OnData on_data, OnDone on_done)
    {
        // The Fetch is a child of the network manager and deletes itself in end(), so the caller
        // keeps no pointer; the three callbacks are its only way back.
        auto* fetch = new Fetch(network, std::move(what), stall_timeout);
        fetch->m_on_start = std::move(on_start);
        fetch->m_on_data = std::move(on_data);
        fetch->m_on_done = std::move(on_done);
        fetch->begin(tls, url);
    }

private:
    Fetch(QNetworkAccessManager& network, std::string what, std::chrono::milliseconds stall_timeout)
        : QObject(&network)
        , m_network(network)
        , m_what(std::move(what))
        , m_stall_timeout(stall_timeout)
    {
    }

    void begin(const QSslConfiguration& tls, const std::string& url)
    {
        QNetworkRequest request { QUrl(QString::fromStdString(url)) };
        request.setSslConfiguration(tls);
        // Each redirect is held until the redirected handler below emits redirectAllowed, which it
        // does only for an https target with a host; past five redirects the reply fails.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(5);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        // The bytes counted against the declared length are the bytes sent: no transparent decompression.
        request.setRawHeader("Accept-Encoding", "identity");
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Velkor Tracker/%1").arg(build::kVersion));
        request.setTransferTimeout(0); // the stall timer below is ours, with our message

        // The single-shot timer is restarted on every sign of life (a redirect, new headers,
        // data), so it measures silence, not total time: a download that keeps sending never times
        // out.
        m_timer.setSingleShot(true);
        m_timer.setInterval(m_stall_timeout);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            give_up(m_what + " stalled: nothing arrived for " + std::to_string(m_stall_timeout.count()) + " ms");
        });

        m_reply = m_network.get(request);
        connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl& to) {
            m_timer.start();
            if (to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || to.host().isEmpty()) {
                give_up(m_what + " was redirected to a non-https address: " + to_std(to.toString()));
                return;
            }
            Q_EMIT m_reply->redirectAllowed();
        });
        connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] { m_timer.start(); });
        connect(m_reply, &QNetworkReply::readyRead, this, [this] { read(); });
        connect(m_reply, &QNetworkReply::finished, this, [this] { end(); });
        m_timer.start();
    }

    // Runs on_start once, at the first data or at the end, with the status and declared length
    // read from the reply; a refusal ends the fetch with on_start's message and no bytes are
    // handed on.
    bool ensure_started()
    {
        if (m_started)
            return true;
        m_started = true;
        Start start;
        start.status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        auto length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            start.content_length = length.toULongLong();
        // Kept so end() can tell a short body from a complete one.
        m_content_length = start.content_length;
        if (auto started = m_on_start(start); !started) {
            give_up(started.error());
            return false;
        }
        return true;
    }

    // Nothing is handed on after a failure; bytes are counted before on_data sees them, and its
    // refusal ends the fetch.
    void read()
    {
        if (m_failure)
            return;
        m_timer.start();
        if (!ensure_started())
            return;
        QByteArray bytes = m_reply->readAll();
        if (bytes.isEmpty())
            return;
        m_received += static_cast<std::uint64_t>(bytes.size());
        if (auto taken = m_on_data(bytes); !taken)
            give_up(taken.error());
    }

    // The first failure's message is kept and later ones dropped, since the abort itself leads to
    // further callbacks.
    void give_up(std::string message)
    {
        if (m_failure)
            return;
        m_failure = std::move(message);
        m_reply->abort(); // finishes the reply, which calls end()
    }

    // Reached through the finished signal after success, a network error or give_up's abort;
    // m_ended lets it run only once.
    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        Result<void> outcome;
        // On success the bytes still buffered are read first, so on_data sees the whole body
        // before on_done runs.
        if (!m_failure && m_reply->error() == QNetworkReply::NoError) {
            read();
        } else if (!m_failure) {
            // For an HTTP error such as 404 the status is known but on_start has not run; running
            // it now lets its check report "answered HTTP 404" rather than the network library's
            // text.
            auto status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 0 && !m_started)
                ensure_started(); // the status check names an HTTP failure better than the reply does
            // A declared length that was not reached is reported with both counts, for example
            // "300 of 1000 bytes", together with the reply's own error text.
            if (!m_failure && m_content_length && m_received < *m_content_length)
                m_failure = m_what + " ended early: " + std::to_string(m_received) + " of "
                    + std::to_string(*m_content_length) + " bytes (" + to_std(m_reply->errorString()) + ")";
            else if (!m_failure)
                m_failure = m_what + " failed: " + to_std(m_reply->errorString());
        }
        if (!m_failure && !m_started)
            ensure_started();
        m_timer.stop();
        if (m_failure)
            outcome = fail(*m_failure);
        // Both objects go at a later event loop turn, after this call returns; on_done is moved to
        // a local so it runs once and its captures are released with it.
        m_reply->deleteLater();
        deleteLater();
        auto done = std::move(m_on_done);
        done(std::move(outcome));
    }

    QNetworkAccessManager& m_network;
    std::string m_what;
    std::chrono::milliseconds m_stall_timeout;
    QNetworkReply* m_reply { nullptr };
    QTimer m_timer;
    OnStart m_on_start;
    OnData m_on_data;
    OnDone m_on_done;
    std::optional<std::string> m_failure;
    std::optional<std::uint64_t> m_content_length;
    std::uint64_t m_received { 0 };
    bool m_started { false };
    bool m_ended { false };
};

// Only 200 passes; the manifest request handles 204 itself before calling this.
Result<void> expect_ok_status(const Fetch::Start& start, const std::string& what)
{
    if (start.status != 200)
        return fail(what + " answered HTTP " + std::to_string(start.status));
    return {};
}

} // namespace

std::filesystem::path update_downloads_folder(const std::filesystem::path& data_dir)
{
    return data_dir / "updates";
}

// Copies the configured settings; download_root and install_target stay empty for the Updater
// constructor to fill, and the plugin sets download_root itself.
UpdaterOptions updater_options(const AppContext& context)
{
    UpdaterSettings settings = context.updater();
    UpdaterOptions options;
    options.endpoints = settings.endpoints;
    options.pubkey = settings.pubkey;
    options.install_mode = settings.windows_install_mode;
    options.current_version = context.package.version;
    options.extra_ca_file = build::kExtraCaFile;
    return options;
}

// A public key that fails to parse does not stop construction: its error stays in m_key and is
// returned by every check, download and install.
Updater::Updater(UpdaterOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_key(updater::parse_public_key(m_options.pubkey))
    , m_network(new QNetworkAccessManager(this))
{
    if (m_options.download_root.empty())
        m_options.download_root = to_path(QDir::tempPath());
    // Taken now: once the program file has been replaced, the running program's link names a deleted file.
    if (m_options.install_target.empty()) {
        if (auto running = platform::running_executable())
            m_options.install_target = running.value();
    }

    // An extra certificate file adds to the system authorities rather than replacing them; a file
    // with no readable certificate is remembered and makes check fail naming it.
    m_tls = QSslConfiguration::defaultConfiguration();
    if (!m_options.extra_ca_file.empty()) {
        auto extra = QSslCertificate::fromPath(
            QString::fromStdString(m_options.extra_ca_file), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty()) {
            m_tls_failure = "cannot read the trusted certificate " + m_options.extra_ca_file;
        } else {
            auto authorities = QSslConfiguration::systemCaCertificates();
            authorities += extra;
            m_tls.setCaCertificates(authorities);
        }
    }
    m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

Updater::~Updater() = default;

void Updater::check(CheckDone done)
{
    if (!m_key)
        return done(fail(m_key.error()));
    if (m_tls_failure)
        return done(fail(*m_tls_failure));
    if (m_options.endpoints.empty())
        return done(fail(std::string("no update endpoint is configured")));
    // Every endpoint must be https before any request is made, not only the first one tried.
    for (const auto& endpoint : m_options.endpoints)
        if (auto https = updater::require_https(endpoint, "the update endpoint"); !https)
            return done(fail(https.error()));
    check_endpoint(0, {}, std::move(done));
}

// The endpoints are tried in order; the first that answers with a manifest decides.
void Updater::check_endpoint(std::size_t index, std::string last_failure, CheckDone done)
{
    // When every endpoint has failed, the last one's message is what the caller sees: if the first
    // answers 500 and the second stalls, the stall is reported.
    if (index >= m_options.endpoints.size())
        return done(fail(std::move(last_failure)));
    // Shared, because the callbacks are copied into std::function objects and must all see the
    // same body and flag.
    auto body = std::make_shared<std::string>();
    auto no_content = std::make_shared<bool>(false);
    const std::string what = "the update manifest request";
    // If the updater is destroyed before the fetch ends, the completion returns without calling
    // done.
    QPointer<Updater> self(this);
    Fetch::start(
        *m_network, m_tls, m_options.endpoints[index], what, m_options.stall_timeout,
        [what, no_content](const Fetch::Start& start) -> Result<void> {
            // 204 No Content means no update: the body is skipped and the answer is null.
            if (start.status == 204) {
                *no_content = true;
                return {};
            }
            return expect_ok_status(start, what);
        },
        [body](const QByteArray& bytes) -> Result<void> {
            // Checked before appending: a 1,048,000-byte body followed by a 1,000-byte chunk
            // fails, as 1,049,000 exceeds 1,048,576.
            if (body->size() + static_cast<std::size_t>(bytes.size()) > kManifestCap)
                return fail(std::string("the update manifest is larger than 1 MiB"));
            body->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            return {};
        },
        [self, index, body, no_content, done = std::move(done)](Result<void> fetched) mutable {
            if (!self)
                return;
            // A transport or HTTP failure, or an oversized manifest, moves on to the next
            // endpoint; a manifest that arrives but does not read is final.
            if (!fetched)
                return self->check_endpoint(index + 1, fetched.error(), std::move(done));
            if (*no_content)
                return done(nlohmann::json(nullptr));
            done(self->take_manifest(*body));
        });
}

Result<nlohmann::json> Updater::take_manifest(const std::string& body)
{
    auto read = updater::read_manifest(body, updater::platform_key(), m_options.current_version);
    if (!read)
        return fail(read.error());
    // An empty result from read_manifest answers null, as a 204 does.
    if (!read->has_value())
        return nlohmann::json(nullptr);
    updater::Release release = std::move(**read);
    // Parsed now, so a signature that cannot be read fails the check and no handle is made.
    auto signature = updater::parse_signature(release.signature);
    if (!signature)
        return fail(signature.error());

    // Each offered release gets the next handle number.
    std::int64_t rid = m_next_rid++;
    nlohmann::json answer = {
        { "rid", rid },
        { "version", release.version },
        { "currentVersion", m_options.current_version.to_string() },
        { "date", release.pub_date ? nlohmann::json(*release.pub_date) : nlohmann::json(nullptr) },
        { "body", release.notes ? nlohmann::json(*release.notes) : nlohmann::json(nullptr) },
    };
    // The handle keeps the release and signature for download and install; std::map keeps its
    // address stable while other handles are added or erased.
    m_handles.emplace(rid, Handle { std::move(release), std::move(signature.value()), {}, {}, false });
    return answer;
}

Updater::Handle* Updater::find_handle(std::int64_t rid)
{
    auto found = m_handles.find(rid);
    return found == m_handles.end() ? nullptr : &found->second;
}

void Updater::discard_download(Handle& handle)
{
    if (handle.folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*handle.folder, ignored);
    }
    handle.folder.reset();
    handle.package.reset();
}

// A busy handle is only marked: the running download or install drops it through drop_if_released
// when it finishes.
void Updater::release(std::int64_t rid)
{
    Handle* handle = find_handle(rid);
    if (!handle)
        return;
    if (handle->busy) {
        handle->released = true;
        return;
    }
    discard_download(*handle);
    m_handles.erase(rid);
}

bool Updater::drop_if_released(std::int64_t rid)
{
    Handle* handle = find_handle(rid);
    if (!handle || !handle->released)
        return false;
    discard_download(*handle);
    m_handles.erase(rid);
    return true;
}

// With the error_code form a missing folder yields no entries; only names with the prefix that
// download gives its folders are removed, and removal failures are ignored.
void Updater::remove_leftovers(const std::filesystem::path& download_root)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(download_root, error)) {
        if (entry.path().filename().string().starts_with("velkor-update-")) {
            std::error_code ignored; // a package that an installer still reads goes at the next start
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

void Updater::download(std::int64_t rid, EventSink events, Done done)
{
    Handle* handle = find_handle(rid);
    if (!handle)
        return done(fail("no update with handle " + std::to_string(rid)));
    if (handle->busy)
        return done(fail(std::string("the update is already being downloaded or installed")));
    if (!m_key)
        return done(fail(m_key.error()));
    // Algorithm and key id first: a signature that cannot pass costs no download.
    if (auto verifier = updater::PackageVerifier::create(*m_key, handle->signature); !verifier)
        return done(fail(verifier.error()));

    // A failure here is not reported itself; the temporary folder below then fails with its own
    // message.
    std::error_code root_error;
    std::filesystem::create_directories(m_options.download_root, root_error);
    // QTemporaryDir replaces XXXXXX with random characters, keeping the velkor-update- prefix that
    // remove_leftovers looks for.
    QTemporaryDir folder(from_path(m_options.download_root / "velkor-update-XXXXXX"));
    if (!folder.isValid())
        return done(fail("cannot make a download folder in " + path_to_utf8(m_options.download_root) + ": "
            + to_std(folder.errorString())));
    // The folder must outlive this QTemporaryDir object; discard_download removes it later.
    folder.setAutoRemove(false);
    // A package from an earlier download of the same handle is removed before the new folder takes
    // its place.
    discard_download(*handle);
    handle->folder = to_path(folder.path());
    // While busy, another download or an install of this handle is refused and release only marks
    // it.
    handle->busy = true;
    auto file = *handle->folder / updater::package_file_name(handle->release.url);

    // Empty until on_start knows the status and declared length, since the download object is
    // created with both.
    auto package = std::make_shared<std::optional<updater::PackageDownload>>();
    const std::string what = "the update package download";
    QPointer<Updater> self(this);
    Fetch::start(
        *m_network, m_tls, handle->release.url, what, m_options.stall_timeout,
        [this, handle, file, package, events, what](const Fetch::Start& start) -> Result<void> {
            if (auto status = expect_ok_status(start, what); !status)
                return status;
            auto created = updater::PackageDownload::create(
                file, *m_key, handle->signature, start.content_length, m_options.size_cap);
            if (!created)
                return fail(created.error());
            package->emplace(std::move(created.value()));
            nlohmann::json data = nlohmann::json::object();
            if (start.content_length)
                data["contentLength"] = *start.content_length;
            events({ { "event", "Started" }, { "data", data } });
            return {};
        },
        [package, events](const QByteArray& bytes) -> Result<void> {
            auto appended = (*package)->append(
                { reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()) });
            if (!appended)
                return appended;
            // One Progress event per chunk handed on, carrying that chunk's size in bytes.
            events({ { "event", "Progress" }, { "data", { { "chunkLength", bytes.size() } } } });
            return {};
        },
        [self, rid, package, events, done = std::move(done)](Result<void> fetched) {
            if (!self)
                return;
            Handle* handle = self->find_handle(rid);
            // Busy is cleared first so that a release which arrived during the download takes
            // effect now and the caller hears "the update was closed".
            handle->busy = false;
            if (self->drop_if_released(rid))
                return done(fail(std::string("the update was closed")));
            auto finished = [&]() -> Result<std::filesystem::path> {
                if (!fetched)
                    return fail(fetched.error());
                // No package object means on_start never created one.
                if (!*package)
                    return fail(std::string("the update package download received no answer"));
                return (*package)->finish();
            }();
            package->reset();
            if (!finished) {
                // A failed download leaves no folder behind and no package for install to use.
                self->discard_download(*handle);
                return done(fail(finished.error()));
            }
            // The finished package's path, which install requires.
            handle->package = finished.value();
            events({ { "event", "Finished" } });
            done({});
        });
}

// Every check comes before any state changes, so a refused install leaves the handle as it was.
void Updater::install(std::int64_t rid, Done done)
{
    Handle* handle = find_handle(rid);
    if (!handle)
        return done(fail("no update with handle " + std::to_string(rid)));
    if (handle->busy)
        return done(fail(std::string("the update is already being downloaded or installed")));
    if (!handle->package)
        return done(fail(std::string("the update has not been downloaded")));
    // Only one install at a time across all handles.
    if (m_installing)
        return done(fail(std::string("another update is being installed")));
    if (!m_key)
        return done(fail(m_key.error()));
    auto mode = updater::parse_install_mode(m_options.install_mode);
    if (!mode)
        return done(fail(mode.error()));
    auto target = m_options.install_target;
    if (target.empty())
        return done(fail(std::string("cannot find the running program")));
    // Verifying and copying a large package takes a moment: off the GUI thread.
    handle->busy = true;
    m_installing = true;
    // Starts as a failure, so a worker that never assigns it still reports one.
    auto outcome
        = std::make_shared<Result<platform::InstallOutcome>>(fail(std::string("the update install did not run")));
    // The lambda captures copies of the package path, key, signature, target and mode, so the
    // worker reads none of the updater's members.
    QThread* worker = QThread::create(
        [outcome, package = *handle->package, key = *m_key, signature = handle->signature, target,
            mode = mode.value()] { *outcome = updater::install_package(package, key, signature, target, mode); });
    QPointer<Updater> self(this);
    // With this as context the slot runs on the updater's thread, after the worker has ended.
    connect(worker, &QThread::finished, this, [self, worker, rid, outcome, done = std::move(done)] {
        worker->deleteLater();
        if (!self)
            return;
        Handle* handle = self->find_handle(rid);
        handle->busy = false;
        self->m_installing = false;
        const Result<platform::InstallOutcome>& installed = *outcome;
        if (installed && installed.value() == platform::InstallOutcome::InstallerStarted) {
            // The installer needs the package until it is done; the program goes without answering.
            if (self->m_options.on_installer_started)
                self->m_options.on_installer_started();
            return;
        }
        // Any other outcome removes the package: the whole handle if it was released meanwhile,
        // otherwise just its download, so installing again needs a new download.
        if (!self->drop_if_released(rid))
            self->discard_download(*handle);
        if (!installed)
            return done(fail(installed.error()));
        done({});
    });
    worker->start();
}

// Events come only from the download; install starts only after it succeeds and while the updater
// still exists.
void Updater::download_and_install(std::int64_t rid, EventSink events, Done done)
{
    QPointer<Updater> self(this);
    download(rid, std::move(events), [self, rid, done = std::move(done)](Result<void> downloaded) mutable {
        if (!downloaded || !self)
            return done(std::move(downloaded));
        self->install(rid, std::move(done));
    });
}

// --- the plugin -----------------------------------------------------------------------------------

namespace {

// The updater is made at the first call, on the GUI thread, from the application's context. The page
// holds each update it was offered as a resource of its document; the map takes its id to the updater's.
struct UpdaterPluginState {
    // A QPointer, so it reads null once the GUI context has deleted the updater, and get then
    // makes a new one.
    QPointer<Updater> updater;
    std::map<std::int64_t, std::int64_t> updates; // resource id -> the updater's handle id

    Updater& get(App& app)
    {
        if (!updater) {
            auto options = updater_options(app.context());
            options.download_root = update_downloads_folder(app.data_dir());
            // When an installer has been started the application exits with 0 instead of answering
            // the call.
            options.on_installer_started = [&app] { app.exit(0); };
            updater = new Updater(std::move(options), &app.gui_context());
        }
        return *updater;
    }
};

// A missing key and a mistyped one both fail, with the texts the commands use.
Result<std::int64_t> required_integer(const nlohmann::json& args, std::string_view key, std::string_view operation)
{
    auto read = OperationArgs(args, operation).optional_integer(key);
    if (!read)
        return fail(std::move(read).error());
    if (!read->has_value())
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(operation) + "`: command "
            + std::string(operation) + " missing required key " + std::string(key));
    return **read;
}

// Turns an updater completion into the page's answer: null on success, the failure text otherwise.
Updater::Done answer_null(const Responder& responder)
{
    return [responder](Result<void> outcome) {
        if (outcome)
            responder.resolve(nullptr);
        else
            responder.reject(outcome.error());
    };
}

// The updater's handle of the page's resource id; an id that names no update names no handle.
Result<std::int64_t> update_handle(UpdaterPluginState& state, const nlohmann::json& args, std::string_view operation)
{
    // The page only ever sees resource ids; this maps one to the updater's handle.
    auto rid = required_integer(args, "rid", operation);
    if (!rid)
        return rid;
    auto found = state.updates.find(*rid);
    if (found == state.updates.end())
        return fail("no update with handle " + std::to_string(*rid));
    return found->second;
}

// Builds download and download_and_install; onEvent is the id of the page's channel, which
// receives the Started, Progress and Finished events.
Operation with_events(std::shared_ptr<UpdaterPluginState> state, std::string operation, bool install)
{
    return [state, operation, install](OperationCall& call) {
        auto rid = update_handle(*state, call.args, operation);
        if (!rid)
            return call.responder.reject(rid.error());
        auto channel_id = required_integer(call.args, "onEvent", operation);
        if (!channel_id)
            return call.responder.reject(channel_id.error());
        Channel channel = call.channel(*channel_id);
        auto events = [channel](const nlohmann::json& event) { channel.send(event); };
        auto& updater = state->get(call.app);
        if (install)
            updater.download_and_install(*rid, events, answer_null(call.responder));
        else
            updater.download(*rid, events, answer_null(call.responder));
    };
}

} // namespace

Plugin make_updater_plugin()
{
    // One state shared by every operation, so all calls use the same updater and id map.
    auto state = std::make_shared<UpdaterPluginState>();
    Plugin plugin { "updater", {} };
    // Packages left by an earlier run are removed before any page can ask for an update.
    plugin.start = [](App& app) { Updater::remove_leftovers(update_downloads_folder(app.data_dir())); };
    auto& ops = plugin.operations;
    ops["check"] = [state](OperationCall& call) {
        App& app = call.app;
        QPointer<Updater> updater(&state->get(app));
        // Captured by QPointer so the resource's close callback leaves the updater alone once it
        // is gone.
        updater->check([state, updater, &app, owner = call.address, responder = call.responder](
                           Result<nlohmann::json> answer) mutable {
            if (!answer)
                return responder.reject(answer.error());
            // An object means an update was offered; a null answer passes through unchanged.
            if (answer->is_object()) {
                const std::int64_t handle = (*answer)["rid"].get<std::int64_t>();
                // The offer becomes a resource of the calling document: closing it removes the
                // mapping and releases the updater's handle.
                const std::int64_t rid = app.add_resource(owner, [state, updater, handle] {
                    std::erase_if(state->updates, [handle](const auto& entry) { return entry.second == handle; });
                    if (updater)
                        updater->release(handle);
                });
                // The page receives its resource id in place of the updater's handle; later calls
                // translate back through the map.
                state->updates[rid] = handle;
                (*answer)["rid"] = rid;
            }
            responder.resolve(answer.value());
        });
    };
    ops["download"] = with_events(state, "download", false);
    ops["download_and_install"] = with_events(state, "download_and_install", true);
    // install sends no events, so it takes no channel.
    ops["install"] = [state](OperationCall& call) {
        auto rid = update_handle(*state, call.args, "install");
        if (!rid)
            return call.responder.reject(rid.error());
        state->get(call.app).install(*rid, answer_null(call.responder));
    };
    return plugin;
}

} // namespace velkor::shell
