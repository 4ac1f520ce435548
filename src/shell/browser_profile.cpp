/*
 * Builds the single web profile. make_browser_profile first secures the data folder's webview
 * subfolder through make_private_folder, and only then creates the named profile with its storage
 * and cache there and sets the page settings. A folder failure comes back as the error text and no
 * profile is made; the profile's lifetime follows `parent`.
 */
#include "shell/browser_profile.h"

#include <QString>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <system_error>

namespace velkor::shell {

Result<void> make_private_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail("failed to create " + folder.string() + ": " + error.message());
    // perm_options::replace sets the bits to exactly owner_all, so a folder that already existed
    // with group or other access loses it too; create_directories leaves an existing folder's bits
    // as they were.
    std::filesystem::permissions(
        folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
    if (error)
        return fail("failed to restrict " + folder.string() + ": " + error.message());
    return {};
}

Result<QWebEngineProfile*> make_browser_profile(const std::filesystem::path& data_dir, QObject* parent)
{
    const std::filesystem::path folder = data_dir / "webview";
    if (auto made = make_private_folder(folder); !made)
        return fail(std::move(made).error());

    // A named profile is a persistent one; its cache stays inside the same private folder.
    auto* profile = new QWebEngineProfile(QStringLiteral("velkor"), parent);
    profile->setPersistentStoragePath(QString::fromStdString(folder.string()));
    profile->setCachePath(QString::fromStdString((folder / "cache").string()));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setSpellCheckEnabled(false);

    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true); // window.open goes to the browser
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
    return profile;
}

} // namespace velkor::shell
