// The updater over real HTTPS: a local node server with a throwaway certificate that the updater trusts
// through its CA setting, packages signed with the real minisign tool.

#include "shell/plugins/updater_plugin.h"

#include "support/temp_dir.h"
#include "support/update_signing.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace velkor::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The genuine package is 300,000 bytes, well under kSizeCap, so the good download passes the size
// limit. The tampered copy flips its byte at index 150,000.
constexpr std::size_t kPackageSize = 300'000;
// 1 << 20 is 1048576, the figure in the size-limit messages. The "big" file is 4096 bytes past it,
// 1052672, which is the "declared" figure in the refusal case.
constexpr std::uint64_t kSizeCap = 1 << 20;

// Runs the event loop until `done` holds (or a generous limit passes, which fails the test).
template<typename Predicate>
bool run_until(Predicate done)
{
    // A limit that fires is itself an event, so a WaitForMoreEvents call blocked in processEvents
    // wakes and the loop stops once the single-shot timer is no longer active.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(30s);
    while (!done() && limit.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    // done() is asked once more after the loop, so an answer that arrived together with the limit
    // still counts as success.
    return done();
}

// answer stays empty until the completion callback runs; events keeps every progress event in the
// order the updater emitted them.
struct Outcome {
    std::optional<Result<Json>> answer;
    std::vector<Json> events;
};

class UpdaterPluginTest : public ::testing::Test {
protected:
    // QCoreApplication keeps using argc and argv for its whole life, so they are static. The
    // instance check means only one application object is made, even if another suite made one
    // first.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "updater_plugin_test";
        static char* argv[] = { name, nullptr };
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        // Both folders must exist before the server starts, because the served folder is one of
        // its arguments.
        fs::create_directories(m_served);
        fs::create_directories(m_downloads);
        testing::run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout "
            + testing::shell_quoted((m_dir / "key.pem").string()) + " -out "
            + testing::shell_quoted((m_dir / "cert.pem").string()));

        m_server.setProgram("node");
        m_server.setArguments({ QString(VELKOR_SOURCE_DIR "/tests/tools/update_server.mjs"),
            QString::fromStdString((m_dir / "cert.pem").string()), QString::fromStdString((m_dir / "key.pem").string()),
            QString::fromStdString(m_served.string()) });
        // The server's stderr goes straight to the test's stderr. Its stdout stays readable for
        // the "port N" line.
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        ASSERT_TRUE(m_server.waitForStarted(10'000));
        ASSERT_TRUE(m_server.waitForReadyRead(10'000)) << "the test server did not come up";
        auto line = m_server.readLine().trimmed().toStdString();
        ASSERT_TRUE(line.starts_with("port ")) << line;
        m_base = "https://127.0.0.1:" + line.substr(5);

        m_package = testing::random_bytes(kPackageSize, 11);
        serve("velkor-tracker", m_package);
        // m_served is m_dir/signing, so sign() signs the file serve() just wrote. The package must
        // therefore be served before it is signed. This signature also covers the tampered,
        // truncated and stalled cases.
        m_signature = sign("velkor-tracker", m_key, "timestamp:1 file:velkor-tracker");
        auto tampered = m_package;
        // XOR with 0x20 changes one bit, so the tampered file is the same size but no longer
        // matches m_signature.
        tampered[kPackageSize / 2] = static_cast<char>(tampered[kPackageSize / 2] ^ 0x20);
        serve("tampered", tampered);
        serve("big", testing::random_bytes(kSizeCap + 4096, 12));

        // The install target starts as "old program" with mode 0755. Refusal cases check that
        // these bytes survive, and the install case checks that the mode is kept.
        testing::write_whole_file(m_program, "old program");
        ::chmod(m_program.c_str(), 0755);
    }

    void TearDown() override
    {
        // Closing the server's stdin is tried first; a server still running after five seconds is
        // killed and waited for again.
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5'000)) {
            m_server.kill();
            m_server.waitForFinished(5'000);
        }
    }

    // A file written here is reachable at m_base + "/files/" + name, as manifest() returns. Other
    // prefixes such as /chunked, /truncate, /stall and /redirect-* serve the same files in altered
    // ways.
    void serve(const std::string& name, const std::string& bytes) { testing::write_whole_file(m_served / name, bytes); }

    std::string sign(const std::string& name, const testing::MinisignKey& key, const std::string& comment,
        testing::SignatureFormat format = testing::SignatureFormat::Prehashed)
    {
        // The manifest carries signatures as base64 of the whole signature file.
        return testing::to_base64(testing::sign_package(m_dir / "signing" / name, key, comment, format));
    }

    // Serves a manifest offering `version` whose linux-x86_64 package is at `url` with `signature`.
    std::string manifest(
        const std::string& name, const std::string& version, const std::string& url, const std::string& signature)
    {
        // A second platform's entry is present so the check has to pick the entry under
        // platform_key().
        Json platforms = { { "windows-x86_64", { { "url", m_base + "/files/setup.msi" }, { "signature", "d2lu" } } } };
        platforms[std::string(updater::platform_key())] = { { "url", url }, { "signature", signature } };
        Json document = { { "version", version }, { "notes", "Faster uploads" }, { "pub_date", "2025-03-01T10:00:00Z" },
            { "platforms", platforms } };
        // Writing under an existing name replaces the earlier manifest, so every test can reuse
        // "latest.json".
        serve(name, document.dump());
        return m_base + "/files/" + name;
    }

    // current_version 1.1.0 makes a 1.2.0 manifest an update, while 1.1.0 and 1.0.9 are not.
    UpdaterOptions options(const std::string& endpoint) const
    {
        UpdaterOptions options;
        options.endpoints = { endpoint };
        options.pubkey = testing::public_key_base64(m_key);
        options.install_mode = "passive";
        options.current_version = *SemanticVersion::parse("1.1.0");
        // Without this file the self-signed server certificate fails verification, which the
        // "certificate not trusted" case relies on.
        options.extra_ca_file = (m_dir / "cert.pem").string();
        options.download_root = m_downloads;
        options.install_target = m_program;
        // The default stall timeout is 10 s; the stalled case lowers it to 400 ms so the test
        // stays quick.
        options.stall_timeout = 10s;
        options.size_cap = kSizeCap;
        return options;
    }

    static Result<Json> check(Updater& updater)
    {
        std::optional<Result<Json>> answer;
        updater.check([&](Result<Json> result) { answer.emplace(std::move(result)); });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        // If no answer came within the limit, a "no answer" error is returned instead of
        // dereferencing the empty optional.
        return answer ? std::move(*answer) : Result<Json>(fail(std::string("no answer")));
    }

    static Outcome download_and_install(Updater& updater, std::int64_t rid)
    {
        Outcome outcome;
        updater.download_and_install(
            rid, [&](const Json& event) { outcome.events.push_back(event); },
            [&](Result<void> done) {
                // Success becomes a null Json, so Outcome can hold both check answers and install
                // results in one type.
                outcome.answer.emplace(done ? Result<Json>(Json(nullptr)) : Result<Json>(fail(done.error())));
            });
        EXPECT_TRUE(run_until([&] { return outcome.answer.has_value(); }));
        return outcome;
    }

    bool downloads_empty() const { return fs::is_empty(m_downloads); }

    // m_dir is declared first because members are initialised in declaration order, and the paths
    // below are built from it.
    TempDir m_dir;
    fs::path m_served = m_dir / "signing";
    fs::path m_downloads = m_dir / "downloads";
    fs::path m_program = m_dir / "velkor-tracker";
    testing::MinisignKey m_key = testing::test_only_key(VELKOR_SOURCE_DIR);
    QProcess m_server;
    std::string m_base;
    std::string m_package;
    std::string m_signature;
};

TEST_F(UpdaterPluginTest, NoUpdateWhenTheManifestIsNotNewer)
{
    // An equal version and an older one must both give a null answer, meaning nothing to install.
    for (const char* version : { "1.1.0", "1.0.9" }) {
        Updater updater(options(manifest("latest.json", version, m_base + "/files/velkor-tracker", m_signature)));
        auto answer = check(updater);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null()) << version << ": " << answer->dump();
    }
}

TEST_F(UpdaterPluginTest, InstallsAnUpdateReportingStartedProgressFinished)
{
    Updater updater(options(manifest("latest.json", "1.2.0", m_base + "/files/velkor-tracker", m_signature)));
    auto answer = check(updater);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->is_object()) << answer->dump();
    EXPECT_EQ((*answer)["version"], "1.2.0");
    EXPECT_EQ((*answer)["currentVersion"], "1.1.0");
    EXPECT_EQ((*answer)["date"], "2025-03-01T10:00:00Z");
    EXPECT_EQ((*answer)["body"], "Faster uploads");
    ASSERT_TRUE((*answer)["rid"].is_number_integer());

    auto outcome = download_and_install(updater, (*answer)["rid"].get<std::int64_t>());
    ASSERT_TRUE(*outcome.answer) << outcome.answer->error();

    // At least three events are expected: Started, at least one Progress, and Finished.
    ASSERT_GE(outcome.events.size(), 3u);
    // contentLength is the declared length, here the 300,000 bytes of the package.
    EXPECT_EQ(
        outcome.events.front(), (Json { { "event", "Started" }, { "data", { { "contentLength", kPackageSize } } } }));
    EXPECT_EQ(outcome.events.back(), (Json { { "event", "Finished" } }));
    std::uint64_t received = 0;
    // The indices from 1 to size − 2 are the Progress events between Started and Finished. Their
    // chunk lengths must add up to exactly the package size.
    for (std::size_t i = 1; i + 1 < outcome.events.size(); ++i) {
        ASSERT_EQ(outcome.events[i]["event"], "Progress") << outcome.events[i].dump();
        auto chunk = outcome.events[i]["data"]["chunkLength"].get<std::uint64_t>();
        EXPECT_GT(chunk, 0u);
        received += chunk;
    }
    EXPECT_EQ(received, kPackageSize);

    EXPECT_EQ(testing::read_whole_file(m_program), m_package);
    struct stat status { };
    ::stat(m_program.c_str(), &status);
    // The 07777 mask keeps the permission bits together with setuid, setgid and sticky, so the
    // replaced program must carry exactly 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_TRUE(downloads_empty());
}

TEST_F(UpdaterPluginTest, AcceptsChunkedDownloadsAndHttpsRedirects)
{
    struct Case {
        std::string path;
        bool has_length;
    };
    // A chunked response declares no length, so Started lacks contentLength. The https redirect
    // ends at a response that does declare one.
    const std::vector<Case> cases { { "/chunked/velkor-tracker", false }, { "/redirect-https/velkor-tracker", true } };
    for (const auto& c : cases) {
        // The previous iteration installed the package, so the old program is written back before
        // each case.
        testing::write_whole_file(m_program, "old program");
        Updater updater(options(manifest("latest.json", "1.2.0", m_base + c.path, m_signature)));
        auto answer = check(updater);
        ASSERT_TRUE(answer && answer->is_object()) << c.path;
        auto outcome = download_and_install(updater, (*answer)["rid"].get<std::int64_t>());
        ASSERT_TRUE(*outcome.answer) << c.path << ": " << outcome.answer->error();
        ASSERT_FALSE(outcome.events.empty());
        EXPECT_EQ(outcome.events.front()["event"], "Started");
        EXPECT_EQ(outcome.events.front()["data"].contains("contentLength"), c.has_length) << c.path;
        EXPECT_EQ(testing::read_whole_file(m_program), m_package) << c.path;
    }
}

TEST_F(UpdaterPluginTest, RefusesBadDownloadsAndLeavesTheProgramAlone)
{
    TempDir other_folder;
    auto other_key = testing::generate_key(other_folder.path(), "other");
    auto edited = testing::sign_package(m_served / "velkor-tracker", m_key, "timestamp:1");
    // The replaced text is the 11 characters of "timestamp:1". The signatures stay as they were,
    // so only the trusted-comment check should fail.
    edited.replace(edited.find("timestamp:1"), 11, "timestamp:9");
    // A public key that claims the trusted key's id.
    auto trusted_key = *updater::parse_public_key(testing::public_key_base64(m_key));
    auto other_public = *updater::parse_public_key(testing::public_key_base64(other_key));
    // The key file is built as "Ed" + the trusted key's id + the other key's bytes. Lookup by id
    // matches, but verification with those bytes fails. The case base64-encodes the whole file
    // again as the pubkey setting.
    auto same_id_key = "untrusted comment: k\n"
        + testing::to_base64("Ed" + std::string(trusted_key.key_id.begin(), trusted_key.key_id.end())
            + std::string(other_public.key.begin(), other_public.key.end()))
        + "\n";

    const std::string package = m_base + "/files/velkor-tracker";
    struct Case {
        std::string name;
        std::string url;
        std::string signature;
        std::string message;
        std::optional<std::string> pubkey {};
        std::chrono::milliseconds stall { 10s };
    };
    const std::vector<Case> cases {
        { "tampered byte", m_base + "/files/tampered", m_signature,
            "the update package does not match its signature (altered or damaged)" },
        { "truncated", m_base + "/truncate/velkor-tracker", m_signature, "the update package download ended early: " },
        { "past the hard cap", m_base + "/chunked/big", sign("big", m_key, "big"),
            "the update package exceeds the size limit of 1048576 bytes" },
        { "declared past the hard cap", m_base + "/files/big", sign("big", m_key, "big"),
            "the update package is larger than the size limit of 1048576 bytes (declared 1052672)" },
        { "stalled", m_base + "/stall/velkor-tracker", m_signature,
            "the update package download stalled: nothing arrived for 400 ms", std::nullopt, 400ms },
        { "redirected to http", m_base + "/redirect-http/velkor-tracker", m_signature,
            "the update package download was redirected to a non-https address: http://127.0.0.1:" },
        { "another key", package, sign("velkor-tracker", other_key, "timestamp:1"),
            "the update package was signed by another key" },
        { "same key id, another public key", package, m_signature,
            "the update signature does not verify with the trusted public key", testing::to_base64(same_id_key) },
        { "edited trusted comment", package, testing::to_base64(edited),
            "the update signature's trusted comment does not verify" },
        { "legacy algorithm", package, sign("velkor-tracker", m_key, "legacy", testing::SignatureFormat::Legacy),
            "the update signature uses the legacy algorithm \"Ed\" (not prehashed), which is refused" },
    };
    // Each case gets a fresh Updater reading the rewritten manifest. The check must still offer
    // the update, because the failures only show during download or verification.
    for (const auto& c : cases) {
        auto settings = options(manifest("latest.json", "1.2.0", c.url, c.signature));
        if (c.pubkey)
            settings.pubkey = *c.pubkey;
        settings.stall_timeout = c.stall;
        Updater updater(settings);
        auto answer = check(updater);
        ASSERT_TRUE(answer && answer->is_object()) << c.name << ": " << (answer ? answer->dump() : answer.error());
        auto outcome = download_and_install(updater, (*answer)["rid"].get<std::int64_t>());
        ASSERT_FALSE(*outcome.answer) << c.name;
        EXPECT_TRUE(outcome.answer->error().starts_with(c.message)) << c.name << ": " << outcome.answer->error();
        for (const auto& event : outcome.events)
            EXPECT_NE(event["event"], "Finished") << c.name;
        EXPECT_EQ(testing::read_whole_file(m_program), "old program") << c.name;
        EXPECT_TRUE(downloads_empty()) << c.name;

        std::optional<Result<void>> installed;
        // After a failed download, install must find nothing staged for the same rid.
        updater.install((*answer)["rid"].get<std::int64_t>(), [&](Result<void> done) { installed.emplace(done); });
        ASSERT_TRUE(run_until([&] { return installed.has_value(); }));
        EXPECT_EQ(installed->error(), "the update has not been downloaded") << c.name;
    }
}

// A package downloaded but never installed lives only as long as the page holds its update: released
// after the download, or in the middle of it, the package and the handle go.
TEST_F(UpdaterPluginTest, AnUpdateThePageLetsGoOfTakesItsPackageWithIt)
{
    Updater updater(options(manifest("latest.json", "1.2.0", m_base + "/files/velkor-tracker", m_signature)));
    auto offered = check(updater);
    ASSERT_TRUE(offered && offered->is_object());
    const auto rid = (*offered)["rid"].get<std::int64_t>();
    std::optional<Result<void>> downloaded;
    updater.download(
        rid, [](const Json&) {}, [&](Result<void> done) { downloaded.emplace(done); });
    ASSERT_TRUE(run_until([&] { return downloaded.has_value(); }));
    ASSERT_TRUE(*downloaded) << downloaded->error();
    // A package that is downloaded but not installed stays under the download root.
    EXPECT_FALSE(downloads_empty()) << "the verified package waits for its install";

    // The files are gone as soon as release returns, without running the event loop.
    updater.release(rid);
    EXPECT_TRUE(downloads_empty());
    std::optional<Result<void>> installed;
    updater.install(rid, [&](Result<void> done) { installed.emplace(done); });
    // For an unknown handle the install callback has already run when install returns.
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->error(), "no update with handle " + std::to_string(rid));

    // Let go of while the download runs: the download ends as a failure and leaves nothing.
    auto again = check(updater);
    ASSERT_TRUE(again && again->is_object());
    const auto second = (*again)["rid"].get<std::int64_t>();
    // A second check hands out a new handle rather than reusing the released one.
    EXPECT_NE(second, rid);
    std::vector<Json> events;
    std::optional<Result<void>> cut;
    updater.download_and_install(
        second, [&](const Json& event) { events.push_back(event); }, [&](Result<void> done) { cut.emplace(done); });
    // release runs before the event loop turns, so the download is cut short and completes with
    // "the update was closed".
    updater.release(second);
    ASSERT_TRUE(run_until([&] { return cut.has_value(); }));
    ASSERT_FALSE(*cut);
    EXPECT_EQ(cut->error(), "the update was closed");
    EXPECT_TRUE(downloads_empty());
    EXPECT_EQ(testing::read_whole_file(m_program), "old program");
}

TEST_F(UpdaterPluginTest, LeftoversOfAnEarlierRunAreRemoved)
{
    // Folders named velkor-update-*, whether full or empty, are removed; any other entry in the
    // root is kept.
    fs::create_directories(m_downloads / "velkor-update-a1b2c3");
    testing::write_whole_file(m_downloads / "velkor-update-a1b2c3" / "velkor-tracker", m_package);
    fs::create_directories(m_downloads / "velkor-update-d4e5f6");
    testing::write_whole_file(m_downloads / "unrelated.txt", "not the updater's");
    Updater::remove_leftovers(m_downloads);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_downloads))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> { "unrelated.txt" });
    // A root that does not exist is not an error.
    Updater::remove_leftovers(m_dir / "no-such-folder"); // nothing to do, nothing thrown
}

TEST_F(UpdaterPluginTest, RefusesManifestsAndEndpointsThatAreNotSafe)
{
    struct Case {
        std::string name;
        UpdaterOptions options;
        std::string message;
    };
    auto plain = options(manifest("latest.json", "1.2.0", m_base + "/files/velkor-tracker", m_signature));
    // The expected error concerns the scheme, not a failed connection to port 1.
    plain.endpoints = { "http://127.0.0.1:1/latest.json" };
    auto untrusted = options(manifest("latest.json", "1.2.0", m_base + "/files/velkor-tracker", m_signature));
    // With the CA setting cleared, only the message prefix is fixed, because the TLS error text
    // that follows may vary.
    untrusted.extra_ca_file.clear();
    const std::vector<Case> cases {
        { "http endpoint", plain, "the update endpoint must be an https address: http://127.0.0.1:1/latest.json" },
        { "http package", options(manifest("http.json", "1.2.0", "http://127.0.0.1:1/velkor-tracker", m_signature)),
            "the update package address must be an https address: http://127.0.0.1:1/velkor-tracker" },
        { "endpoint redirected to http", options(m_base + "/redirect-http/latest.json"),
            "the update manifest request was redirected to a non-https address: http://127.0.0.1:" },
        { "certificate not trusted without the setting", untrusted, "the update manifest request failed: " },
        { "missing manifest", options(m_base + "/files/none.json"), "the update manifest request answered HTTP 404" },
        { "not JSON", options(m_base + "/files/velkor-tracker"), "the update manifest is not valid JSON" },
    };
    for (const auto& c : cases) {
        Updater updater(c.options);
        auto answer = check(updater);
        ASSERT_FALSE(answer) << c.name << ": " << answer->dump();
        EXPECT_TRUE(answer.error().starts_with(c.message)) << c.name << ": " << answer.error();
    }

    // A manifest without this platform's package offers nothing to install.
    Json without_linux = { { "version", "1.2.0" },
        { "platforms", { { "windows-x86_64", { { "url", m_base + "/files/a.msi" }, { "signature", "c2ln" } } } } } };
    // This manifest has only the Windows entry, so the check fails, naming platform_key().
    serve("windows-only.json", without_linux.dump());
    Updater updater(options(m_base + "/files/windows-only.json"));
    auto answer = check(updater);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "the update manifest has no package for " + std::string(updater::platform_key()));
}

} // namespace
} // namespace velkor::shell
