#pragma once
// The updater: fetches the update manifest over https, downloads a release's package while checking its
// minisign signature against the compiled-in key, and installs it. The plugin's operations wrap it; tests
// drive it directly with their own endpoint, trusted certificate and limits.

#include "base/app_config.h"
#include "platform/result.h"
#include "updater/updater.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QSslConfiguration>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace velkor::shell {

struct Plugin;

struct UpdaterOptions {
    std::vector<std::string> endpoints;
    std::string pubkey; // Base64 of the minisign public-key file
    std::string install_mode;
    SemanticVersion current_version;
    // A PEM certificate trusted besides the system store (test builds); empty: the system store alone.
    std::string extra_ca_file;
    // Where packages wait between download and install, each in a folder of its own; empty: the system's
    // temporary folder. The program uses a folder of its own in the data folder.
    std::filesystem::path download_root;
    // The program file that a Linux package replaces; empty: the running program.
    std::filesystem::path install_target;
    // A request that receives nothing for this long is given up.
    std::chrono::milliseconds stall_timeout { std::chrono::seconds(30) };
    std::uint64_t size_cap { std::uint64_t(1) << 30 };
    // Called once a Windows installer has been started: the program must go so it can be replaced.
    std::function<void()> on_installer_started;
};

// The options of the program itself: the embedded configuration and the build's trusted certificate.
UpdaterOptions updater_options(const AppContext& context);
// Where the program's downloads wait: a folder of the data folder, private to the user.
std::filesystem::path update_downloads_folder(const std::filesystem::path& data_dir);

// Lives on the GUI thread; every callback is called there, exactly once per call (the install of a
// Windows installer calls `on_installer_started` instead).
class Updater final : public QObject {
    Q_OBJECT
public:
    using EventSink = std::function<void(const nlohmann::json& event)>;
    using CheckDone = std::function<void(Result<nlohmann::json>)>;
    using Done = std::function<void(Result<void>)>;

    explicit Updater(UpdaterOptions options, QObject* parent = nullptr);
    ~Updater() override;

    // null when there is nothing newer, else {rid, version, currentVersion, date, body}.
    void check(CheckDone done);
    // Events: Started {contentLength?}, Progress {chunkLength} per piece, Finished once verified.
    void download(std::int64_t rid, EventSink events, Done done);
    void install(std::int64_t rid, Done done);
    void download_and_install(std::int64_t rid, EventSink events, Done done);
    // The page has let go of the update: its package and its handle go now, or, while a download or an
    // install is under way, when that ends (a download then fails; an install is let finish).
    void release(std::int64_t rid);

    // Removes the download folders that an earlier run left in `download_root` (a package never
    // installed, a download cut short by the end of the program).
    static void remove_leftovers(const std::filesystem::path& download_root);

private:
    struct Handle {
        updater::Release release;
        updater::Signature signature;
        std::optional<std::filesystem::path> folder; // the download's own folder
        std::optional<std::filesystem::path> package; // set once downloaded and verified
        bool busy { false };
        bool released { false }; // the page let go while busy
    };

    void check_endpoint(std::size_t index, std::string last_failure, CheckDone done);
    Result<nlohmann::json> take_manifest(const std::string& body);
    Handle* find_handle(std::int64_t rid);
    void discard_download(Handle& handle);
    // After a download or an install: a handle the page let go of meanwhile goes now. True when it went.
    bool drop_if_released(std::int64_t rid);

    UpdaterOptions m_options;
    Result<updater::PublicKey> m_key;
    QSslConfiguration m_tls;
    std::optional<std::string> m_tls_failure;
    QNetworkAccessManager* m_network { nullptr };
    std::map<std::int64_t, Handle> m_handles;
    std::int64_t m_next_rid { 1 };
    bool m_installing { false }; // one install at a time, whichever window asked
};

} // namespace velkor::shell
