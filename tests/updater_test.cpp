/*
 * Tests the updater end to end, comparing each refusal's message as exact text. Manifests are read
 * against the running version 1.1.0 and offer a release only when it is newer. Addresses and
 * package file names are checked on their own. Minisign public keys and signature files are
 * parsed. The signature fixture signs a real package with the test key, then verifies it, both as
 * a file on disk and while it arrives in 4,000-byte pieces. On POSIX the install tests build on
 * that fixture and check that the program is replaced by a rename, even when a forked installer is
 * killed. On Windows a fake installer, copied under an Arabic folder name, records the command
 * line it was started with.
 */
#include "updater/updater.h"

#include "base/utf8.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/windows/text.h"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velkor::updater {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The running version that every manifest is compared with; it is dereferenced unchecked, so the
// literal must parse.
const SemanticVersion kCurrent = *SemanticVersion::parse("1.1.0");

// Splices raw text into JSON: `version` lands inside quotes unescaped, and `platforms` must
// already be the text of a JSON object.
std::string manifest_with(const std::string& version, const std::string& platforms)
{
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2025-03-01T10:00:00Z","platforms":)"
        + platforms + "}";
}

// One platform entry with a fixed, non-empty signature text, which is all `read_manifest` needs
// from it here.
std::string linux_entry(const std::string& url)
{
    return R"({"linux-x86_64":{"url":")" + url + R"(","signature":"c2ln"}})";
}

// A view over the text's own bytes with no copy, valid only while `text` lives. In `download` the
// temporary string outlives it because it lasts to the end of the `append` call.
std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// Equal, older, a prerelease of the current version and the current version with build metadata
// are all not newer. A prerelease of a newer version (2.0.0-beta) is offered.
TEST(UpdaterManifest, OffersOnlyNewerVersions)
{
    struct Case {
        std::string version;
        bool offered;
    };
    const std::vector<Case> cases { { "1.1.0", false }, { "1.0.9", false }, { "1.1.0-rc.1", false }, { "0.9.0", false },
        { "1.1.0+build7", false }, { "1.1.1", true }, { "1.2.0", true }, { "2.0.0-beta", true } };
    for (const auto& c : cases) {
        // The outer result says whether the manifest was valid; the inner optional says whether it
        // offers an update.
        auto read = read_manifest(manifest_with(c.version, linux_entry("https://h/p.bin")), "linux-x86_64", kCurrent);
        ASSERT_TRUE(read) << c.version << ": " << read.error();
        EXPECT_EQ(read->has_value(), c.offered) << c.version;
    }
}

TEST(UpdaterManifest, ReadsTheRunningPlatformsEntry)
{
    auto text = manifest_with("1.2.0",
        R"({"windows-x86_64":{"url":"https://h/setup.msi","signature":"d2lu"},)"
        R"("linux-x86_64":{"url":"https://h/velkor","signature":"bGlu"}})");
    // The Linux entry is also present, so this shows the lookup goes by the platform key it is
    // given.
    auto read = read_manifest(text, "windows-x86_64", kCurrent);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    const Release& release = **read;
    EXPECT_EQ(release.version, "1.2.0");
    EXPECT_EQ(release.url, "https://h/setup.msi");
    EXPECT_EQ(release.signature, "d2lu");
    EXPECT_EQ(release.notes, "Fixes");
    EXPECT_EQ(release.pub_date, "2025-03-01T10:00:00Z");

    // A manifest with only `version` and `platforms` is valid; its notes and date come back as
    // empty optionals.
    auto bare = read_manifest(
        R"({"version":"1.2.0","platforms":)" + linux_entry("https://h/p") + "}", "linux-x86_64", kCurrent);
    ASSERT_TRUE(bare && bare->has_value());
    EXPECT_FALSE((*bare)->notes);
    EXPECT_FALSE((*bare)->pub_date);
}

TEST(UpdaterManifest, RefusesFaultyManifestsWithClearMessages)
{
    struct Case {
        std::string text;
        std::string message;
    };
    // The `notes` case gets the notes message, not "no package for linux-x86_64", so notes are
    // checked before the platform lookup. The last case shows the package address itself must pass
    // the https check.
    const std::vector<Case> cases {
        { "not json", "the update manifest is not valid JSON" },
        { "[1]", "the update manifest is not a JSON object" },
        { R"({"platforms":{}})", "the update manifest has no `version`" },
        { R"({"version":12,"platforms":{}})", "the update manifest's `version` is not a text" },
        { R"({"version":"1.2","platforms":{}})", "the update manifest's version \"1.2\" is not a semantic version" },
        { R"({"version":"1.2.0"})", "the update manifest has no `platforms` object" },
        { R"({"version":"1.2.0","notes":5,"platforms":{}})", "the update manifest's `notes` is not a text" },
        { manifest_with("1.2.0", R"({"windows-x86_64":{"url":"https://h/a.msi","signature":"c2ln"}})"),
            "the update manifest has no package for linux-x86_64" },
        { manifest_with("1.2.0", R"({"linux-x86_64":{"signature":"c2ln"}})"),
            "the update manifest's entry for linux-x86_64 has no `url` text" },
        { manifest_with("1.2.0", R"({"linux-x86_64":{"url":"https://h/p","signature":""}})"),
            "the update manifest's entry for linux-x86_64 has no `signature` text" },
        { manifest_with("1.2.0", linux_entry("http://h/p")),
            "the update package address must be an https address: http://h/p" },
    };
    for (const auto& c : cases) {
        auto read = read_manifest(c.text, "linux-x86_64", kCurrent);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.message);
    }
}

TEST(UpdaterAddresses, OnlyHttpsWithAHostIsFetched)
{
    // The scheme is matched without regard to case, and a port on a numeric host is accepted.
    for (const char* url : { "https://updates.example/latest.json", "HTTPS://127.0.0.1:4443/x" })
        EXPECT_TRUE(require_https(url, "the update endpoint")) << url;
    for (const char* url : { "http://updates.example/latest.json", "ftp://h/x", "https:///path", "https://",
             "updates.example/latest.json", "" }) {
        auto checked = require_https(url, "the update endpoint");
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), "the update endpoint must be an https address: " + std::string(url));
    }
#if defined(__x86_64__) && defined(_WIN32)
    EXPECT_EQ(platform_key(), "windows-x86_64");
#elif defined(__x86_64__)
    EXPECT_EQ(platform_key(), "linux-x86_64");
#endif
}

TEST(UpdaterAddresses, PackageFileNameKeepsThePlainLastSegment)
{
    // Query and fragment are cut off, leaving the last path segment.
    EXPECT_EQ(package_file_name("https://h/dl/Velkor_1.2.0_x64.msi?token=1"), "Velkor_1.2.0_x64.msi");
    EXPECT_EQ(package_file_name("https://h/dl/setup.exe#x"), "setup.exe");
    // An empty segment, an encoded slash, a leading dot or no path at all falls back to
    // "update-package".
    EXPECT_EQ(package_file_name("https://h/dl/"), "update-package");
    EXPECT_EQ(package_file_name("https://h/dl/..%2f..%2fevil"), "update-package");
    EXPECT_EQ(package_file_name("https://h/.hidden"), "update-package");
    EXPECT_EQ(package_file_name("https://h"), "update-package");
}

TEST(UpdaterKeys, ReadsMinisignPublicKeys)
{
    // The repository's development key must parse and carry its known key id, printed in hex.
    auto development = parse_public_key(testing::read_whole_file(VELKOR_SOURCE_DIR "/config/dev-update-key.pub.b64"));
    ASSERT_TRUE(development) << development.error();
    EXPECT_EQ(key_id_hex(development->key_id), "CCD5D5A76BC4543F");

    auto test_key = testing::test_only_key(VELKOR_SOURCE_DIR);
    auto parsed = parse_public_key(testing::public_key_base64(test_key));
    ASSERT_TRUE(parsed) << parsed.error();
    auto comment = testing::read_whole_file(test_key.public_file);
    // The test-only key's public file holds its key id in its comment line, so the parsed id must
    // appear there.
    EXPECT_NE(comment.find(key_id_hex(parsed->key_id)), std::string::npos) << comment;

    struct Case {
        std::string base64;
        std::string message;
    };
    // Each case is the Base64 of a whole key file. A key line with no comment line is not a
    // minisign key, and a short key line is the wrong size. A 42-byte line starting with "EX" has
    // the right size but the wrong algorithm.
    const std::vector<Case> cases {
        { "not base64!", "the update public key is not valid Base64" },
        { testing::to_base64("RWR9/0aJoNJyeVEmmsueii+fqLtslyo1EVMrBELdGarDDMDVwIdy9Zs8\n"),
            "the update public key is not a minisign public key" },
        { testing::to_base64("untrusted comment: k\nRWR9/0aJoNJyeVEmmsueii+fq\n"),
            "the update public key's key line is not 42 bytes of Base64" },
        { testing::to_base64("untrusted comment: k\n" + testing::to_base64("EX" + std::string(40, 'k')) + "\n"),
            "the update public key is not an Ed25519 key" },
    };
    for (const auto& c : cases) {
        auto key = parse_public_key(c.base64);
        ASSERT_FALSE(key) << c.base64;
        EXPECT_EQ(key.error(), c.message);
    }
}

TEST(UpdaterKeys, RefusesMalformedSignatureFiles)
{
    // A valid-looking signature line is 2 algorithm bytes plus 72 more, 74 in all, and the global
    // signature is 64 bytes.
    std::string line = testing::to_base64("ED" + std::string(72, 's'));
    std::string global = testing::to_base64(std::string(64, 'g'));
    struct Case {
        std::string file;
        std::string message;
    };
    // In order, the cases are: no global signature line, a 4-byte signature line, "comment:" where
    // "trusted comment:" is required, and a global signature of the wrong length.
    const std::vector<Case> cases {
        { "untrusted comment: s\n" + line + "\ntrusted comment: t\n",
            "the update signature is not a minisign signature" },
        { "untrusted comment: s\n" + testing::to_base64("ED12") + "\ntrusted comment: t\n" + global + "\n",
            "the update signature's signature line is not 74 bytes of Base64" },
        { "untrusted comment: s\n" + line + "\ncomment: t\n" + global + "\n",
            "the update signature has no trusted comment" },
        { "untrusted comment: s\n" + line + "\ntrusted comment: t\nAAAA\n",
            "the update signature's global signature is not 64 bytes of Base64" },
    };
    for (const auto& c : cases) {
        // `parse_signature` takes the Base64 of the whole signature file, not the file's text.
        auto signature = parse_signature(testing::to_base64(c.file));
        ASSERT_FALSE(signature) << c.file;
        EXPECT_EQ(signature.error(), c.message);
    }
    EXPECT_EQ(parse_signature("%%%").error(), "the update signature is not valid Base64");

    // CRLF line ends are accepted, and the carriage return is not kept in the trusted comment.
    auto crlf = parse_signature(
        testing::to_base64("untrusted comment: s\r\n" + line + "\r\ntrusted comment: time 1\r\n" + global + "\r\n"));
    ASSERT_TRUE(crlf) << crlf.error();
    EXPECT_EQ(crlf->trusted_comment, "time 1");
}

// A package signed with the real minisign tool, and the ways a download of it can go wrong.
class UpdaterSignatureTest : public ::testing::Test {
protected:
    // Writes the package, signs it with the minisign tool under a known trusted comment, and
    // parses the test key. A fatal assertion here stops the test before its body runs.
    void SetUp() override
    {
        m_package = m_dir / "package.bin";
        m_contents = testing::signed_package_contents();
        testing::write_whole_file(m_package, m_contents);
        m_signature_text = testing::sign_package(m_package, m_key, "timestamp:1 file:package.bin");
        auto key = parse_public_key(testing::public_key_base64(m_key));
        ASSERT_TRUE(key) << key.error();
        m_public_key = *key;
    }

    // Uses a non-fatal check, so a bad parse is reported yet returns an empty Signature and the
    // test goes on to fail at its own checks.
    Signature signature_from(const std::string& text) const
    {
        auto parsed = parse_signature(testing::to_base64(text));
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? *parsed : Signature {};
    }

    // Downloads `contents` in pieces of 4,000 bytes into a file; answers the first refusal.
    Result<fs::path> download(const std::string& contents, const PublicKey& key, const Signature& signature,
        std::optional<std::uint64_t> declared, std::uint64_t cap = 1 << 20) const
    {
        // With no declared length the cap is the only limit on size. The 1 MiB default (1 << 20 =
        // 1,048,576 bytes) is above the 200,000-byte package.
        auto started = PackageDownload::create(m_dir / "download.part", key, signature, declared, cap);
        if (!started)
            return fail(started.error());
        // The 200,000-byte package arrives as 50 pieces; the first refusal, from `create`, an
        // `append` or `finish`, is returned as is.
        for (std::size_t at = 0; at < contents.size(); at += 4000) {
            auto piece = std::string_view(contents).substr(at, 4000);
            if (auto appended = started->append(bytes_of(std::string(piece))); !appended)
                return fail(appended.error());
        }
        return started->finish();
    }

    TempDir m_dir;
    // Built at member initialisation, before `SetUp` signs with it.
    testing::MinisignKey m_key = testing::test_only_key(VELKOR_SOURCE_DIR);
    fs::path m_package;
    std::string m_contents;
    std::string m_signature_text;
    PublicKey m_public_key;
};

TEST_F(UpdaterSignatureTest, AcceptsThePackageThatTheTrustedKeySigned)
{
    auto signature = signature_from(m_signature_text);
    EXPECT_EQ(signature.trusted_comment, "timestamp:1 file:package.bin");
    EXPECT_TRUE(verify_file(m_package, m_public_key, signature));

    using Length = std::optional<std::uint64_t>;
    // Verifies both with the exact declared length and with none.
    for (Length declared : { Length(m_contents.size()), Length() }) {
        auto downloaded = download(m_contents, m_public_key, signature, declared);
        ASSERT_TRUE(downloaded) << downloaded.error();
        EXPECT_EQ(testing::read_whole_file(*downloaded), m_contents);
    }

    // An empty package signs and verifies like any other.
    auto empty = m_dir / "empty.bin";
    testing::write_whole_file(empty, "");
    // The empty package is signed with its own trusted comment, "empty", and must verify like any
    // other.
    EXPECT_TRUE(verify_file(empty, m_public_key, signature_from(testing::sign_package(empty, m_key, "empty"))));
}

TEST_F(UpdaterSignatureTest, RefusesEachFaultAndRemovesThePartialDownload)
{
    auto good = signature_from(m_signature_text);
    auto tampered = m_contents;
    // Flips the low bit of byte 123,456, which falls in the 31st 4,000-byte piece, so the fault is
    // only found after the whole download.
    tampered[123'456] = static_cast<char>(tampered[123'456] ^ 0x01);

    TempDir other_folder;
    auto other_key_files = testing::generate_key(other_folder.path(), "other");
    auto other_signature = signature_from(testing::sign_package(m_package, other_key_files, "timestamp:1"));
    auto other_key = *parse_public_key(testing::public_key_base64(other_key_files));
    // The other key's bytes under the trusted key's id: the key id check passes and the Ed25519
    // check fails, so this case gets its own message.
    PublicKey same_id_other_key = other_key;
    same_id_other_key.key_id = m_public_key.key_id;

    // Changes only the trusted comment inside the signature text (11 characters replaced by 11),
    // leaving the global signature that covers it as it was.
    auto edited_comment = m_signature_text;
    auto at = edited_comment.find("timestamp:1");
    edited_comment.replace(at, 11, "timestamp:2");

    auto legacy = signature_from(testing::sign_package(m_package, m_key, "legacy", testing::SignatureFormat::Legacy));
    // A copy of the good signature whose algorithm bytes match neither the prehashed nor the
    // legacy one.
    auto unknown = good;
    unknown.algorithm = { 'E', 'X' };

    auto size = static_cast<std::uint64_t>(m_contents.size());
    struct Case {
        std::string name;
        std::string contents;
        PublicKey key;
        Signature signature;
        std::optional<std::uint64_t> declared;
        std::uint64_t cap;
        std::string message;
    };
    // "truncated" ends at 150,000 of 200,000 bytes, and "longer than declared" sends 200,001.
    // "Past the hard cap" declares nothing, so the cap is met while bytes arrive; in the next case
    // the declared 200,000 alone already exceeds the cap of 100,000.
    const std::vector<Case> cases {
        { "tampered byte", tampered, m_public_key, good, size, 1 << 20,
            "the update package does not match its signature (altered or damaged)" },
        { "truncated", m_contents.substr(0, 150'000), m_public_key, good, size, 1 << 20,
            "the update package download ended early: 150000 of 200000 bytes" },
        { "longer than declared", m_contents + "x", m_public_key, good, size, 1 << 20,
            "the update package is longer than its declared length of 200000 bytes" },
        { "past the hard cap", m_contents, m_public_key, good, std::nullopt, 100'000,
            "the update package exceeds the size limit of 100000 bytes" },
        { "declared past the hard cap", m_contents, m_public_key, good, size, 100'000,
            "the update package is larger than the size limit of 100000 bytes (declared 200000)" },
        { "another key", m_contents, m_public_key, other_signature, size, 1 << 20,
            "the update package was signed by another key (key id " + key_id_hex(other_key.key_id) + ", trusted key "
                + key_id_hex(m_public_key.key_id) + ")" },
        { "same key id, another public key", m_contents, same_id_other_key, good, size, 1 << 20,
            "the update signature does not verify with the trusted public key" },
        { "edited trusted comment", m_contents, m_public_key, signature_from(edited_comment), size, 1 << 20,
            "the update signature's trusted comment does not verify" },
        { "legacy algorithm", m_contents, m_public_key, legacy, size, 1 << 20,
            "the update signature uses the legacy algorithm \"Ed\" (not prehashed), which is refused" },
        { "unknown algorithm", m_contents, m_public_key, unknown, size, 1 << 20,
            "the update signature uses an unknown algorithm" },
    };
    for (const auto& c : cases) {
        auto downloaded = download(c.contents, c.key, c.signature, c.declared, c.cap);
        ASSERT_FALSE(downloaded) << c.name;
        EXPECT_EQ(downloaded.error(), c.message) << c.name;
        // Every refusal must also delete the partial file.
        EXPECT_FALSE(fs::exists(m_dir / "download.part")) << c.name;
    }

    // The same refusals hold for a file already on disk.
    testing::write_whole_file(m_dir / "tampered.bin", tampered);
    EXPECT_EQ(verify_file(m_dir / "tampered.bin", m_public_key, good).error(),
        "the update package does not match its signature (altered or damaged)");
}

// Destroying a download that was never finished deletes its partial file.
TEST_F(UpdaterSignatureTest, AbandonedDownloadLeavesNothing)
{
    {
        auto started = PackageDownload::create(
            m_dir / "download.part", m_public_key, signature_from(m_signature_text), m_contents.size(), 1 << 20);
        ASSERT_TRUE(started);
        ASSERT_TRUE(started->append(bytes_of(m_contents.substr(0, 1000))));
        EXPECT_TRUE(fs::exists(m_dir / "download.part"));
    }
    EXPECT_FALSE(fs::exists(m_dir / "download.part"));
}

TEST(UpdaterInstallMode, ReadsTheThreeModes)
{
    EXPECT_EQ(*parse_install_mode("passive"), platform::InstallMode::Passive);
    EXPECT_EQ(*parse_install_mode("basicUi"), platform::InstallMode::BasicUi);
    EXPECT_EQ(*parse_install_mode("quiet"), platform::InstallMode::Quiet);
    // Mode names are matched with case, so "Passive" is refused.
    EXPECT_EQ(parse_install_mode("Passive").error(), "unknown install mode \"Passive\"");
}

#ifndef _WIN32
class UpdaterInstallTest : public UpdaterSignatureTest {
protected:
    fs::path make_program(const std::string& contents, mode_t mode)
    {
        auto program = m_dir / "velkor-tracker";
        testing::write_whole_file(program, contents);
        ::chmod(program.c_str(), mode);
        return program;
    }

    // Names in the test folder starting with `prefix`; the install tests use it for the temporary
    // files an install leaves beside the program.
    std::vector<std::string> leftovers(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            if (entry.path().filename().string().starts_with(prefix))
                found.push_back(entry.path().filename().string());
        return found;
    }
};

TEST_F(UpdaterInstallTest, ReplacesTheProgramKeepingItsMode)
{
    auto program = make_program("old program", 0750);
    // Taken before the install so the inode can be compared after it.
    struct stat before { };
    ::stat(program.c_str(), &before);

    auto installed = install_package(
        m_package, m_public_key, signature_from(m_signature_text), program, platform::InstallMode::Passive);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, platform::InstallOutcome::Replaced);
    EXPECT_EQ(testing::read_whole_file(program), m_contents);
    struct stat after { };
    ::stat(program.c_str(), &after);
    // Only the permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not written in place";
    // The package file is removed once it has been installed.
    EXPECT_FALSE(fs::exists(m_package));
    EXPECT_TRUE(leftovers(".velkor-tracker.update-").empty());
}

TEST_F(UpdaterInstallTest, RefusedPackageLeavesTheProgramAlone)
{
    auto program = make_program("old program", 0755);
    auto tampered = m_contents;
    // Flips the high bit of the first byte, so verification fails before anything is written
    // beside the program.
    tampered[0] = static_cast<char>(tampered[0] ^ 0x80);
    testing::write_whole_file(m_package, tampered);

    auto installed = install_package(
        m_package, m_public_key, signature_from(m_signature_text), program, platform::InstallMode::Passive);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the update package does not match its signature (altered or damaged)");
    EXPECT_EQ(testing::read_whole_file(program), "old program");
    // The package is removed even when it is refused.
    EXPECT_FALSE(fs::exists(m_package));
    EXPECT_TRUE(leftovers(".velkor-tracker.update-").empty());
}

TEST_F(UpdaterInstallTest, KillDuringInstallLeavesOneWholeProgram)
{
    // Two different 4 MiB files (4 << 20 = 4,194,304 bytes), so a mixed or partial program matches
    // neither.
    const std::string first = testing::random_bytes(4 << 20, 1);
    const std::string second = testing::random_bytes(4 << 20, 2);
    testing::write_whole_file(m_dir / "first.bin", first);
    testing::write_whole_file(m_dir / "second.bin", second);
    auto program = make_program(first, 0755);

    for (int round = 1; round <= 4; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child installs second.bin, then first.bin, alternately, without verification, and
        // writes one byte after each. `_exit` keeps it from running the test framework's exit
        // handlers. Codes 3 and 4 mark its own failures.
        if (child == 0) {
            ::close(ready[0]);
            for (int i = 0;; ++i) {
                auto package = m_dir / (i % 2 ? "first.bin" : "second.bin");
                if (!platform::install_update({ package, program, platform::InstallMode::Passive }))
                    ::_exit(3);
                char done = 1;
                if (::write(ready[1], &done, 1) != 1)
                    ::_exit(4);
            }
        }
        ::close(ready[1]);
        // Kill it once it has finished `round` installs, that is while it is inside the next one.
        for (int seen = 0; seen < round;) {
            char done = 0;
            ASSERT_EQ(::read(ready[0], &done, 1), 1);
            ++seen;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        // A status from a signal shows the kill ended the child, not one of its own failed
        // installs.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed an install: " << WEXITSTATUS(status);

        auto contents = testing::read_whole_file(program);
        // After each kill the program must be one of the two files whole.
        EXPECT_TRUE(contents == first || contents == second)
            << "round " << round << ": " << contents.size() << " bytes";
    }

    // The next install clears what a killed one left beside the program.
    ASSERT_TRUE(platform::install_update({ m_dir / "first.bin", program, platform::InstallMode::Passive }));
    EXPECT_EQ(testing::read_whole_file(program), first);
    EXPECT_TRUE(leftovers(".velkor-tracker.update-").empty());
}

#else

// Windows: the verified package is an installer, started with the install mode's switch.
class UpdaterWindowsInstall : public ::testing::Test {
protected:
    // Under Wine the temporary folder lies in the Arabic profile; the package's own folder adds more.
    fs::path folder() const { return m_dir / "تحديث"; }

    TempDir m_dir;
};

// The installer's switch depends on the mode: " /P" for passive, " /S" for quiet, and nothing for
// the basic UI.
TEST_F(UpdaterWindowsInstall, StartsTheInstallerWithTheModesSwitch)
{
    using namespace std::chrono_literals;
    fs::create_directory(folder());
    const std::pair<platform::InstallMode, std::string> cases[] = {
        { platform::InstallMode::Passive, " /P" },
        { platform::InstallMode::Quiet, " /S" },
        { platform::InstallMode::BasicUi, "" },
    };
    // Each case gets its own package name, so a marker left by an earlier case cannot satisfy a
    // later one.
    int index = 0;
    for (const auto& [mode, flag] : cases) {
        SCOPED_TRACE(flag);
        auto package = folder() / path_from_utf8("تثبيت-" + std::to_string(index++) + ".exe");
        fs::copy_file(VELKOR_FAKE_INSTALLER, package);
        // No program path is passed: on Windows only the package is started.
        auto started = platform::install_update({ package, {}, mode });
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, platform::InstallOutcome::InstallerStarted);

        // The installer runs on its own: its marker file is the sign that it ran.
        auto marker = fs::path(package.native() + L".ran");
        // Polls every 20 ms for up to 30 s, since the installer runs on its own and is not waited
        // for.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fs::exists(marker)) << "the installer never ran";
        // The recorded command line is the package path in quotes, followed by the mode's switch.
        EXPECT_EQ(testing::read_whole_file(marker), "\"" + path_to_utf8(package) + "\"" + flag);
    }
}

TEST_F(UpdaterWindowsInstall, FailuresNameTheCauseInUtf8)
{
    auto missing = folder() / path_from_utf8("غائب.exe");
    auto started = platform::install_update({ missing, {}, platform::InstallMode::Passive });
    ASSERT_FALSE(started);
    // The system's text for "path not found" is expected, followed by its error number 3.
    EXPECT_EQ(started.error(),
        "cannot start the update installer: " + platform::windows::system_message(ERROR_PATH_NOT_FOUND)
            + " (os error 3)");

    auto other
        = platform::install_update({ folder() / path_from_utf8("حزمة.bin"), {}, platform::InstallMode::Passive });
    ASSERT_FALSE(other);
    // A package whose extension is neither .msi nor .exe is refused.
    EXPECT_EQ(other.error(), "the update package is neither an .msi nor an .exe installer");

    // A file that cannot be read is named in UTF-8, Arabic letters and all.
    Signature prehashed;
    // With the prehashed algorithm set, the refusal expected is the one for the unreadable file.
    prehashed.algorithm = { 'E', 'D' };
    auto unread = verify_file(missing, PublicKey {}, prehashed);
    ASSERT_FALSE(unread);
    // The path is joined with backslashes, and its Arabic names must come back in UTF-8 intact.
    EXPECT_EQ(unread.error(), "cannot read the update package " + path_to_utf8(m_dir.path()) + "\\تحديث\\غائب.exe");
}

#endif

} // namespace
} // namespace velkor::updater
