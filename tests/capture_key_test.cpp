// The capture key against the real Secret Service (gnome-keyring on the session's private bus) and the
// cipher's file layout. Each test keeps its credential under its own service name, so tests never
// disturb the application's own key or each other.

#include "capture.h"
#include "capture_key.h"
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

extern char** environ;

namespace {

using namespace velkor;

std::string unique_service(const std::string& purpose)
{
    return "com.velkor.tracker.pro.test." + purpose + "." + std::to_string(getpid());
}

CaptureKey sample_key(std::uint8_t start)
{
    CaptureKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(start + i);
    return key;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return { text.begin(), text.end() }; }

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Starts this executable again in the given role (see child_role below), with extra environment.
// True when the second process did its part.
bool run_in_child(const std::string& role, std::map<std::string, std::string> extra_environment)
{
    extra_environment["VELKOR_TEST_CHILD_ROLE"] = role;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (!extra_environment.contains(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : extra_environment)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string program = "/proc/self/exe";
    std::vector<char*> argv { program.data(), nullptr };
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int child_failure(const std::string& text)
{
    std::fprintf(stderr, "second process: %s\n", text.c_str());
    return 1;
}

// A second process opens the file that the first one sealed, with the key it finds in the store.
int open_file_of_first_process()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    const char* path = setting("VELKOR_TEST_SEALED_FILE");
    if (!service || !path)
        return child_failure("settings missing");
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes { std::istreambuf_iterator<char>(file), {} };
    if (bytes.size() <= 12)
        return child_failure("no sealed file");
    CaptureKeyCell cell(service);
    auto key = cell.get();
    if (!key)
        return child_failure(key.error().display_text());
    std::span<const std::uint8_t> all(bytes);
    auto opened = decrypt_with_key(*key, all.first(12), all.subspan(12));
    if (!opened)
        return child_failure(opened.error().display_text());
    return *opened == bytes_of("made by the first process") ? 0 : child_failure("other plaintext");
}

// Started with an unreachable bus: the first use fails as a keyring error and makes no key; once the
// bus is back, the next use of the same cell succeeds and stores a key.
int retry_after_unreachable_store()
{
    const char* real_bus = setting("VELKOR_TEST_REAL_BUS");
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!real_bus || !service)
        return child_failure("settings missing");
    CaptureKeyCell cell(service);
    auto failed = cell.get();
    if (failed)
        return child_failure("the store answered on an unreachable bus");
    if (failed.error().kind != SecureStoreError::Kind::Keyring
        || failed.error().display_text().rfind("keyring error: ", 0) != 0)
        return child_failure("not a keyring error: " + failed.error().display_text());

    setenv("DBUS_SESSION_BUS_ADDRESS", real_bus, 1);
    auto before = load_capture_key(service);
    if (!before)
        return child_failure(before.error().display_text());
    if (before->has_value())
        return child_failure("a key was stored while the store was unreachable");
    auto key = cell.get();
    if (!key)
        return child_failure(key.error().display_text());
    auto stored = load_capture_key(service);
    if (!stored || !stored->has_value() || **stored != *key)
        return child_failure("the stored key differs");
    return 0;
}

// Runs before any test: a process started by run_in_child plays its role and exits.
const bool kIsChild = [] {
    const char* role = setting("VELKOR_TEST_CHILD_ROLE");
    if (!role)
        return false;
    std::string name = role;
    if (name == "open-file")
        std::exit(open_file_of_first_process());
    if (name == "retry")
        std::exit(retry_after_unreachable_store());
    std::exit(child_failure("unknown role " + name));
}();

TEST(CaptureKeyBase64, EncodesTheKeyAs44CharactersEndingInOnePad)
{
    CaptureKey key = sample_key(0);
    std::string text = base64_encode(key);
    EXPECT_EQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(base64_decode_canonical(text), std::vector<std::uint8_t>(key.begin(), key.end()));
}

TEST(CaptureKeyBase64, AcceptsOnlyTheCanonicalForm)
{
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        { "", std::string() },
        { "TWFu", std::string("Man") },
        { "TWE=", std::string("Ma") },
        { "TQ==", std::string("M") },
        { "+/+/", std::string("\xfb\xff\xbf") },
        { "TWE", std::nullopt }, // padding missing
        { "TQ=", std::nullopt },
        { "TQ", std::nullopt },
        { "TWF=", std::nullopt }, // bits after the last byte set
        { "TR==", std::nullopt },
        { "TQ=A", std::nullopt }, // padding inside
        { "T===", std::nullopt },
        { "TW-u", std::nullopt }, // the URL-safe alphabet is not ours
        { "TW u", std::nullopt },
        { "TWFu\n", std::nullopt },
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode_canonical(c.text);
        if (c.decoded) {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(*decoded, bytes_of(*c.decoded)) << c.text;
        } else {
            EXPECT_FALSE(decoded.has_value()) << c.text;
        }
    }
}

TEST(CaptureCipher, SealsWithAFreshNonceAndOpensOnlyTheUntouchedFile)
{
    CaptureKey key = sample_key(1);
    auto plaintext = bytes_of("\x89PNG\r\n\x1a\n not really an image, but bytes all the same");
    auto first = encrypt_with_key(key, plaintext);
    auto second = encrypt_with_key(key, plaintext);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->nonce.size(), 12u);
    EXPECT_EQ(first->ciphertext.size(), plaintext.size() + 16);
    EXPECT_NE(first->nonce, second->nonce);
    EXPECT_NE(first->ciphertext, second->ciphertext);

    auto opened = decrypt_with_key(key, first->nonce, first->ciphertext);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext);

    const std::string refused = "decryption error: aead operation failed";
    auto flipped = first->ciphertext;
    flipped[3] ^= 0x01;
    auto tag_flipped = first->ciphertext;
    tag_flipped.back() ^= 0x80;
    auto nonce_flipped = first->nonce;
    nonce_flipped[0] ^= 0x01;
    std::vector<std::uint8_t> shorter_than_tag(first->ciphertext.begin(), first->ciphertext.begin() + 15);
    EXPECT_EQ(decrypt_with_key(key, first->nonce, flipped).error().display_text(), refused);
    EXPECT_EQ(decrypt_with_key(key, first->nonce, tag_flipped).error().display_text(), refused);
    EXPECT_EQ(decrypt_with_key(key, nonce_flipped, first->ciphertext).error().display_text(), refused);
    EXPECT_EQ(decrypt_with_key(sample_key(2), first->nonce, first->ciphertext).error().display_text(), refused);
    EXPECT_EQ(decrypt_with_key(key, first->nonce, shorter_than_tag).error().display_text(), refused);
}

TEST(CaptureCipher, ErrorTextsCarryTheirPrefixes)
{
    using Kind = SecureStoreError::Kind;
    EXPECT_EQ((SecureStoreError { Kind::Keyring, "locked" }).display_text(), "keyring error: locked");
    EXPECT_EQ((SecureStoreError { Kind::InvalidKeyMaterial, {} }).display_text(), "invalid key material");
    EXPECT_EQ((SecureStoreError { Kind::Encryption, "x" }).display_text(), "encryption error: x");
    EXPECT_EQ(CaptureError::crypto({ Kind::InvalidKeyMaterial, {} }).display_text(),
        "crypto error: invalid key material");
}

TEST(CaptureKeyStore, FirstUseCreatesTheCredentialAndASecondProcessOpensTheFile)
{
    std::string service = unique_service("first-use");
    ASSERT_FALSE(load_capture_key(service)->has_value());

    CaptureKeyCell cell(service);
    auto key = cell.get();
    ASSERT_TRUE(key.ok()) << key.error().display_text();
    auto stored = platform::read_credential(service, "capture-key");
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ(**stored, base64_encode(*key));
    EXPECT_EQ((*stored)->size(), 44u);

    // The cell keeps its key: a later get answers the same one without a new credential.
    EXPECT_EQ(*cell.get(), *key);

    auto sealed = encrypt_with_key(*key, bytes_of("made by the first process"));
    ASSERT_TRUE(sealed.ok());
    char path_template[] = "/tmp/velkor-capture-key-XXXXXX";
    int fd = mkstemp(path_template);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream file(path_template, std::ios::binary);
        file.write(reinterpret_cast<const char*>(sealed->nonce.data()), 12);
        file.write(reinterpret_cast<const char*>(sealed->ciphertext.data()),
            static_cast<std::streamsize>(sealed->ciphertext.size()));
    }
    bool passed = run_in_child("open-file",
        { { "VELKOR_TEST_KEY_SERVICE", service }, { "VELKOR_TEST_SEALED_FILE", path_template } });
    std::remove(path_template);
    EXPECT_TRUE(passed);
}

TEST(CaptureKeyStore, UnusableStoredMaterialFailsAndIsNeverReplaced)
{
    const std::string values[] = {
        base64_encode(std::vector<std::uint8_t>(31, 7)),
        base64_encode(std::vector<std::uint8_t>(33, 7)),
        base64_encode(std::vector<std::uint8_t>(32, 7)).substr(0, 43), // "=" missing
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=", // not in the alphabet
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", // bits after the last byte set
    };
    int index = 0;
    for (const auto& value : values) {
        std::string service = unique_service("invalid-" + std::to_string(index++));
        ASSERT_TRUE(platform::write_credential(service, "capture-key", value).ok());
        CaptureKeyCell cell(service);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto key = cell.get();
            ASSERT_FALSE(key.ok()) << value;
            EXPECT_EQ(CaptureError::crypto(key.error()).display_text(), "crypto error: invalid key material");
        }
        auto stored = platform::read_credential(service, "capture-key");
        ASSERT_TRUE(stored.ok() && stored->has_value());
        EXPECT_EQ(**stored, value);
    }
}

TEST(CaptureKeyStore, AStoreThatIsUnreachableIsTriedAgainOnTheNextUse)
{
    const char* bus = setting("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus) << "needs the session bus of tests/support/session.sh";
    // A fresh process, so that no connection to the bus exists yet when the store is unreachable.
    bool passed = run_in_child("retry",
        { { "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velkor-test-bus" }, { "VELKOR_TEST_REAL_BUS", bus },
            { "VELKOR_TEST_KEY_SERVICE", unique_service("unreachable") } });
    EXPECT_TRUE(passed);
}

} // namespace
