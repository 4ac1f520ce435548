// The capture key against the real Secret Service (gnome-keyring on the session's private bus) and the
// cipher's file layout. Each test keeps its credential under its own service name, so tests never
// disturb the application's own key or each other.

#include "capture/capture.h"
#include "base/utf8.h"
#include "capture/capture_key.h"
#include "platform/credential_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/windows/text.h"

#include <wincred.h>
#else
#include "support/processes.h"
#include "support/secret_service.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using namespace velkor;
#ifndef _WIN32
using velkor::testing::SecretServiceBehaviour;
using velkor::testing::SilentSecretService;
using velkor::testing::StandInSecretService;
#endif

// Unique per run: the Windows credential store of the test prefix, like the session's keyring, outlives
// one test program.
std::string unique_service(const std::string& purpose)
{
    static const std::string run = std::to_string(std::random_device()());
    return "com.velkor.tracker.pro.test." + purpose + "." + run;
}

CaptureKey sample_key(std::uint8_t start)
{
    CaptureKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(start + i);
    return key;
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

int child_failure(const std::string& text)
{
    std::fprintf(stderr, "second process: %s\n", text.c_str());
    return 1;
}

// A second process opens the file that the first one sealed, with the key it finds in the store. It
// reads the service and the file's UTF-8 path as two lines on its standard input.
int open_file_of_first_process()
{
    std::string service, path;
    if (!std::getline(std::cin, service) || !std::getline(std::cin, path))
        return child_failure("settings missing");
    std::ifstream file(path_from_utf8(path), std::ios::binary);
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

// What a process says of the key it ends with: "key " and its Base64 text, "none", or "error " and why.
std::string key_report(const CaptureKey& key)
{
    return "key " + base64_encode(key);
}
std::string key_report(const SecureStoreError& error)
{
    return "error " + error.display_text();
}

// One of several processes released together: reads the service, says it is ready, waits for the word
// to go and makes the first use of the key, then says which key it ended with.
int first_use_when_released()
{
    std::string service, go;
    if (!std::getline(std::cin, service))
        return child_failure("settings missing");
    std::cout << "ready" << std::endl;
    if (!std::getline(std::cin, go))
        return child_failure("not released");
    auto key = CaptureKeyCell(service).get();
    std::cout << (key ? key_report(*key) : key_report(key.error())) << std::endl;
    return 0;
}

// A later read of the key of the service on its standard input.
int read_the_stored_key()
{
    std::string service;
    if (!std::getline(std::cin, service))
        return child_failure("settings missing");
    auto key = load_capture_key(service);
    std::cout << (!key ? key_report(key.error()) : key->has_value() ? key_report(**key) : "none") << std::endl;
    return 0;
}

#ifndef _WIN32
// An owned descriptor, closed with its scope.
class Fd final {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// Read end, write end; neither is inherited unless handed to a process as one of its descriptors.
std::pair<Fd, Fd> make_pipe()
{
    int ends[2] = { -1, -1 };
    if (pipe2(ends, O_CLOEXEC) != 0)
        return { Fd(), Fd() };
    return { Fd(ends[0]), Fd(ends[1]) };
}

// Starts a program (looked up on PATH) with this process's environment plus extra_environment, and
// with the given descriptors of ours as its descriptors (ours, its). Answers the pid, or 0.
pid_t spawn_process(std::vector<std::string> arguments, const std::map<std::string, std::string>& extra_environment,
    const std::vector<std::pair<int, int>>& descriptors = {})
{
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
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [ours, theirs] : descriptors)
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    pid_t pid = 0;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? 0 : pid;
}

// A process the test started: stopped by its pid when the test ends, unless it has ended by then.
class StartedProcess final {
public:
    explicit StartedProcess(pid_t pid)
        : m_pid(pid)
    {
    }
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;
    ~StartedProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool started() const { return m_pid > 0; }
    // Waits for the process to end by itself; true when it exited with status 0.
    bool succeeds()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        waitpid(std::exchange(m_pid, 0), &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_pid;
};

// Reads up to and without the first newline; nullopt when the writer closes first or the deadline passes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return std::nullopt;
        char chunk[256];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n'));
}

// Stdin is a socket to the test: the child reports how far it got there and waits there for the test to
// go on. False when the test went away.
bool report_and_wait(std::string report)
{
    report += '\n';
    char go = 0;
    return write(STDIN_FILENO, report.data(), report.size()) == static_cast<ssize_t>(report.size())
        && read(STDIN_FILENO, &go, 1) == 1;
}

// Once the test has started a Secret Service: the cell's next use makes the key and stores it.
int next_use_stores_a_key(CaptureKeyCell& cell, const char* service)
{
    auto key = cell.get();
    if (!key)
        return child_failure(key.error().display_text());
    auto stored = load_capture_key(service);
    if (!stored || !stored->has_value() || **stored != *key)
        return child_failure("the stored key differs");
    return 0;
}

// Started on a bus where no Secret Service runs yet: the first use fails as a keyring error and makes
// no key; once the test has started one on that bus, the next use of the same cell succeeds and stores
// a key.
int retry_after_unreachable_store()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    CaptureKeyCell cell(service);
    auto failed = cell.get();
    if (failed)
        return child_failure("the store answered before any Secret Service ran");
    if (failed.error().kind != SecureStoreError::Kind::Keyring
        || failed.error().display_text().rfind("keyring error: ", 0) != 0)
        return child_failure("not a keyring error: " + failed.error().display_text());

    if (!report_and_wait("first use failed"))
        return child_failure("the Secret Service was not started");
    auto before = load_capture_key(service);
    if (!before)
        return child_failure(before.error().display_text());
    if (before->has_value())
        return child_failure("a key was stored while the store was unreachable");
    return next_use_stores_a_key(cell, service);
}

// Started on a bus where the Secret Service's name is held by a service that never answers: each use
// fails as a keyring error once its short time limit has passed, and the thread goes on. After the
// test has put gnome-keyring in the silent one's place, the next use succeeds.
constexpr std::chrono::milliseconds kShortStoreTimeout { 1000 };

int give_up_on_a_silent_store()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    CaptureKeyCell cell(service, kShortStoreTimeout);
    const std::string given_up = "keyring error: " + platform::credential_store_timeout_text(kShortStoreTimeout);
    for (int use = 0; use < 2; ++use) {
        auto failed = cell.get();
        if (failed)
            return child_failure("a store that never answers gave a key");
        if (failed.error().display_text() != given_up)
            return child_failure("not given up at the time limit: " + failed.error().display_text());
    }
    auto written = platform::write_credential(service, "capture-key", "x", kShortStoreTimeout);
    if (written || written.error() != platform::credential_store_timeout_text(kShortStoreTimeout))
        return child_failure("the write was not given up at the time limit");

    if (!report_and_wait("given up"))
        return child_failure("the Secret Service was not started");
    return next_use_stores_a_key(cell, service);
}

// Locks gnome-keyring's login collection on the session bus of this process.
bool lock_keyring()
{
    Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return StartedProcess(
        spawn_process({ "gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                          "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                          "['/org/freedesktop/secrets/collection/login']" },
            {}, { { discard.get(), STDOUT_FILENO } }))
        .succeeds();
}

// Started on a bus with an unlocked gnome-keyring: stores the key, locks the keyring, and then the
// first use waits on the unlock prompt until its time limit.
int give_up_on_a_locked_store()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    if (!store_capture_key(sample_key(3), service))
        return child_failure("the unlocked keyring did not store the key");
    if (!lock_keyring())
        return child_failure("the keyring was not locked");
    CaptureKeyCell cell(service, kShortStoreTimeout);
    auto key = cell.get();
    if (key)
        return child_failure("a locked keyring gave the key without a prompt");
    if (key.error().display_text() != "keyring error: " + platform::credential_store_timeout_text(kShortStoreTimeout))
        return child_failure("not given up at the time limit: " + key.error().display_text());
    return report_and_wait("given up") ? 0 : child_failure("the test went away");
}

const std::string kStayedLocked = "keyring error: " + std::string(platform::kStoreStayedLockedText);

// Started on a bus whose Secret Service lists an item for every pair as locked and ends each unlock
// prompt as dismissed: neither key is taken for absent, and neither is made.
int refuse_a_dismissed_prompt()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    CaptureKeyCell cell(service);
    for (const char* user : { "capture-key", "session-key" }) {
        auto key = std::string_view(user) == "capture-key" ? cell.get() : init_stored_key(user, service);
        if (key)
            return child_failure(std::string(user) + ": a dismissed prompt gave a key");
        if (key.error().display_text() != kStayedLocked)
            return child_failure(std::string(user) + ": " + key.error().display_text());
    }
    return 0;
}

// How many items the keyring holds for the pair, locked or not; -1 when the search fails. Asked over D-Bus
// itself: libsecret's own search keeps objects of its own for the items it lists.
int stored_items(const std::string& service, const std::string& user)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "user", user.c_str());
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return -1;
    }
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(locked);
    g_variant_unref(unlocked);
    g_variant_unref(reply);
    return count;
}

// Started on a bus with an unlocked gnome-keyring whose prompts show on the test's display: makes the
// key and seals a capture with it, locks the keyring; then the test dismisses the first use's unlock
// prompt and answers the second's. The stored key stays the one the capture was sealed with.
int dismiss_then_answer_the_prompt()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    auto first = CaptureKeyCell(service).get();
    if (!first)
        return child_failure(first.error().display_text());
    auto sealed = encrypt_with_key(*first, bytes_of("sealed before the keyring was locked"));
    if (!sealed || !lock_keyring())
        return child_failure("the keyring was not locked");

    CaptureKeyCell cell(service);
    if (!report_and_wait("locked"))
        return child_failure("the test went away");
    auto dismissed = cell.get();
    if (dismissed)
        return child_failure("a dismissed prompt gave a key");
    if (dismissed.error().display_text() != kStayedLocked)
        return child_failure("not the locked keyring's error: " + dismissed.error().display_text());
    if (!report_and_wait("dismissed"))
        return child_failure("the test went away");
    auto answered = cell.get();
    if (!answered)
        return child_failure(answered.error().display_text());
    if (*answered != *first)
        return child_failure("the stored key was replaced");
    if (stored_items(service, "capture-key") != 1)
        return child_failure("another item was created");
    auto opened = decrypt_with_key(*answered, sealed->nonce, sealed->ciphertext);
    if (!opened)
        return child_failure("the capture sealed before no longer opens: " + opened.error().display_text());
    return 0;
}

// Started on a bus with gnome-keyring and no keyring at all: the first use asks for a new one. The test
// dismisses that prompt, and the use fails with the keyring's error and stores nothing; then it answers
// the next use's prompt, and the keyring is made with the key in it.
int make_the_keyring_on_the_second_prompt()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    CaptureKeyCell cell(service);
    if (!report_and_wait("started"))
        return child_failure("the test went away");
    auto dismissed = cell.get();
    if (dismissed)
        return child_failure("a dismissed prompt gave a key");
    if (dismissed.error().display_text() != "keyring error: " + std::string(platform::kStoreNoKeyringText))
        return child_failure("not the missing keyring's error: " + dismissed.error().display_text());
    if (stored_items(service, "capture-key") != 0)
        return child_failure("an item was stored without a keyring");
    if (!report_and_wait("dismissed"))
        return child_failure("the test went away");
    auto answered = cell.get();
    // gnome-keyring now and then refuses the prompter's sealed answer ("Cannot import an invalid key"),
    // and makes no keyring: that use fails as the missing keyring's, and the next one asks again.
    const std::string no_keyring = "keyring error: " + std::string(platform::kStoreNoKeyringText);
    for (int again = 0; !answered && answered.error().display_text() == no_keyring && again < 2; ++again) {
        if (!report_and_wait("asked again"))
            return child_failure("the test went away");
        answered = cell.get();
    }
    if (!answered)
        return child_failure(answered.error().display_text());
    auto stored = load_capture_key(service);
    if (!stored || !stored->has_value() || **stored != *answered)
        return child_failure("the key was not read back from the new keyring");
    if (stored_items(service, "capture-key") != 1)
        return child_failure("not one item in the new keyring");
    return 0;
}

// Started on a bus whose Secret Service takes kSlowAnswer over every answer. The first use of the key
// makes seven calls: a search, the search under the lock, the write, and the read-back's search, two
// sessions asked for (the encrypted one refused) and the secrets. Each of its steps is well inside the
// time limit, their sum is not, and the use is given up at the limit.
constexpr std::chrono::milliseconds kSlowAnswer { 400 };
constexpr std::chrono::milliseconds kSlowStoreTimeout { 2200 };

int give_up_one_use_at_its_deadline()
{
    const char* service = setting("VELKOR_TEST_KEY_SERVICE");
    if (!service)
        return child_failure("settings missing");
    auto key = CaptureKeyCell(service, kSlowStoreTimeout).get();
    if (key)
        return child_failure("the use outlasted its time limit and gave a key");
    if (key.error().display_text() != "keyring error: " + platform::credential_store_timeout_text(kSlowStoreTimeout))
        return child_failure("not given up at the time limit: " + key.error().display_text());
    return 0;
}
#endif

// Runs before any test: a process started in a role plays it and exits.
const bool kIsChild = [] {
    const char* role = setting("VELKOR_TEST_CHILD_ROLE");
    if (!role)
        return false;
    std::string name = role;
    if (name == "open-file")
        std::exit(open_file_of_first_process());
    if (name == "first-use-when-released")
        std::exit(first_use_when_released());
    if (name == "read-key")
        std::exit(read_the_stored_key());
#ifndef _WIN32
    if (name == "retry")
        std::exit(retry_after_unreachable_store());
    if (name == "silent-store")
        std::exit(give_up_on_a_silent_store());
    if (name == "locked-store")
        std::exit(give_up_on_a_locked_store());
    if (name == "dismissed-prompt")
        std::exit(refuse_a_dismissed_prompt());
    if (name == "dismiss-then-answer")
        std::exit(dismiss_then_answer_the_prompt());
    if (name == "make-keyring")
        std::exit(make_the_keyring_on_the_second_prompt());
    if (name == "slow-store")
        std::exit(give_up_one_use_at_its_deadline());
#endif
    std::exit(child_failure("unknown role " + name));
}();

// This program again, in `role`, with `input` on its standard input; true when it did its part.
bool run_in_child(const std::string& role, const std::string& input)
{
    velkor::testing::set_environment("VELKOR_TEST_CHILD_ROLE", role);
    velkor::testing::ChildProcess child({ velkor::testing::own_program() });
    velkor::testing::set_environment("VELKOR_TEST_CHILD_ROLE", "");
    if (!input.empty() && !child.write(input))
        return false;
    child.close_stdin();
    auto exit = child.wait();
    return !exit.killed && exit.status == 0;
}

// Sets variables of this process's environment for the children it starts, and puts them back.
class ChildEnvironment final {
public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& settings)
    {
        for (const auto& [name, value] : settings) {
            const char* before = std::getenv(name.c_str());
            m_saved.emplace(name, before ? before : "");
            velkor::testing::set_environment(name, value);
        }
    }
    ~ChildEnvironment()
    {
        for (const auto& [name, value] : m_saved)
            velkor::testing::set_environment(name, value);
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

private:
    std::map<std::string, std::string> m_saved;
};

// Starts `count` processes of this program that make the first use of the service's key together, once
// every one of them is ready, and answers what each reports it ended with (see key_report).
std::vector<std::string> first_uses_at_once(
    const std::string& service, int count, const std::map<std::string, std::string>& environment = {})
{
    std::vector<std::unique_ptr<velkor::testing::ChildProcess>> children;
    {
        auto settings = environment;
        settings["VELKOR_TEST_CHILD_ROLE"] = "first-use-when-released";
        ChildEnvironment set(settings);
        for (int i = 0; i < count; ++i)
            children.push_back(
                std::make_unique<velkor::testing::ChildProcess>(std::vector { velkor::testing::own_program() }));
    }
    for (auto& child : children) {
        if (!child->write(service + "\n") || child->read_line() != "ready")
            return { "a process did not start" };
    }
    for (auto& child : children)
        child->write("go\n");
    std::vector<std::string> reports;
    for (auto& child : children)
        reports.push_back(child->read_line().value_or("ended without a report"));
    return reports;
}

// A later read of the service's key by a process of its own.
std::string later_read(const std::string& service, const std::map<std::string, std::string>& environment = {})
{
    auto settings = environment;
    settings["VELKOR_TEST_CHILD_ROLE"] = "read-key";
    std::optional<ChildEnvironment> set(std::in_place, settings);
    velkor::testing::ChildProcess child({ velkor::testing::own_program() });
    set.reset();
    if (!child.write(service + "\n"))
        return "the reader did not start";
    return child.read_line().value_or("ended without a report");
}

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
    ASSERT_FALSE(tag_flipped.empty());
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
    EXPECT_EQ(
        CaptureError::crypto({ Kind::InvalidKeyMaterial, {} }).display_text(), "crypto error: invalid key material");
}

#ifdef _WIN32
// The generic credential as the Windows credential manager holds it, read with the system's own call.
struct StoredCredential {
    DWORD type { 0 };
    DWORD flags { 0 };
    DWORD persist { 0 };
    std::string target, user_name;
    std::string blob;
};

std::optional<StoredCredential> stored_credential(const std::string& service, const std::string& user)
{
    std::wstring target = platform::windows::widen(user + "." + service);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
        return std::nullopt;
    StoredCredential stored { credential->Type, credential->Flags, credential->Persist,
        platform::windows::narrow(credential->TargetName),
        credential->UserName ? platform::windows::narrow(credential->UserName) : std::string(),
        std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize) };
    CredFree(credential);
    return stored;
}

// The UTF-16LE bytes of an ASCII text, as the credential's blob holds it: every second byte zero.
std::string utf16le_of(const std::string& text)
{
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[2 * i] = text[i];
    return bytes;
}

// A credential whose blob is any bytes, as another program could leave it.
bool write_raw_credential(const std::string& service, const std::string& user, std::string blob)
{
    std::wstring target = platform::windows::widen(user + "." + service);
    std::wstring user_name = platform::windows::widen(user);
    CREDENTIALW credential {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.UserName = user_name.data();
    return CredWriteW(&credential, 0);
}
#endif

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
#ifdef _WIN32
    // What CredWriteW made: a generic, enterprise-persisted credential, the Base64 text as 88 bytes of UTF-16LE.
    auto credential = stored_credential(service, "capture-key");
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->flags, 0u);
    EXPECT_EQ(credential->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(credential->target, "capture-key." + service);
    EXPECT_EQ(credential->user_name, "capture-key");
    EXPECT_EQ(credential->blob, utf16le_of(base64_encode(*key)));
#endif

    // The cell keeps its key: a later get answers the same one without a new credential.
    EXPECT_EQ(*cell.get(), *key);

    auto sealed = encrypt_with_key(*key, bytes_of("made by the first process"));
    ASSERT_TRUE(sealed.ok());
    // The temporary folder lies in the Arabic profile under Wine: the second process gets a non-ASCII path.
    velkor::testing::TempDir folder;
    auto path = folder / "sealed.bin";
    {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(sealed->nonce.data()), 12);
        file.write(reinterpret_cast<const char*>(sealed->ciphertext.data()),
            static_cast<std::streamsize>(sealed->ciphertext.size()));
    }
    EXPECT_TRUE(run_in_child("open-file", service + "\n" + path_to_utf8(path) + "\n"));
}

// Processes that meet at their first use (several started at log-in, a restart) end with one key: the
// key every one of them uses is the one a later read returns, and the store holds one credential.
TEST(CaptureKeyStore, FirstUsesOfSeveralProcessesAtOnceEndWithOneKey)
{
    const std::string service = unique_service("first-uses-at-once");
    const auto reports = first_uses_at_once(service, 4);
    const std::string stored = later_read(service);
    ASSERT_EQ(stored.rfind("key ", 0), 0u) << stored;
    for (const std::string& report : reports)
        EXPECT_EQ(report, stored);
#ifndef _WIN32
    EXPECT_EQ(stored_items(service, "capture-key"), 1);
#endif
}

// The capture key and the session key are kept the same way and refuse what is stored the same way.
TEST(CaptureKeyStore, UnusableStoredMaterialFailsAndIsNeverReplaced)
{
    const std::string invalid = "invalid key material";
    struct Case {
        std::string name;
        std::string text; // written as the store's text
        std::optional<std::string> blob; // or these bytes as the credential's blob (Windows)
        std::string error;
    };
    std::vector<Case> cases {
        { "31 bytes", base64_encode(std::vector<std::uint8_t>(31, 7)), {}, invalid },
        { "33 bytes", base64_encode(std::vector<std::uint8_t>(33, 7)), {}, invalid },
        { "\"=\" missing", base64_encode(std::vector<std::uint8_t>(32, 7)).substr(0, 43), {}, invalid },
        { "not in the alphabet", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=", {}, invalid },
        { "bits after the last byte set", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", {}, invalid },
        { "not Base64 at all", "the key is kept elsewhere", {}, invalid },
    };
#ifdef _WIN32
    const std::string good_utf16 = utf16le_of(base64_encode(sample_key(3)));
    const std::string not_utf16 = "keyring error: Password cannot be UTF-8 encoded";
    cases.push_back({ "odd byte count", {}, good_utf16.substr(0, 87), not_utf16 });
    // The last code unit replaced by a lone high surrogate, U+D800.
    std::string unpaired = good_utf16;
    unpaired[87] = '\xd8';
    unpaired[86] = '\0';
    cases.push_back({ "unpaired surrogate", {}, unpaired, not_utf16 });
#endif
    int index = 0;
    for (const std::string user : { "capture-key", "session-key" }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(user + ": " + c.name);
            std::string service = unique_service("invalid-" + std::to_string(index++));
#ifdef _WIN32
            ASSERT_TRUE(c.blob ? write_raw_credential(service, user, *c.blob)
                               : platform::write_credential(service, user, c.text).ok());
            auto before = stored_credential(service, user);
            ASSERT_TRUE(before);
#else
            ASSERT_TRUE(platform::write_credential(service, user, c.text).ok());
#endif
            CaptureKeyCell cell(service);
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto key = user == "capture-key" ? cell.get() : init_stored_key(user, service);
                ASSERT_FALSE(key.ok());
                EXPECT_EQ(key.error().display_text(), c.error);
            }
#ifdef _WIN32
            auto after = stored_credential(service, user);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->blob, before->blob);
#else
            auto stored = platform::read_credential(service, user);
            ASSERT_TRUE(stored.ok() && stored->has_value());
            EXPECT_EQ(**stored, c.text);
#endif
        }
    }
}

#ifndef _WIN32
// The Secret Service keeps what it holds: a write meets the stored key and goes beside it, and every read
// answers the oldest, whatever order the keyring lists its items in.
TEST(CaptureKeyStore, AWriteBesideAStoredKeyReplacesNothingAndTheOldestIsRead)
{
    const std::string service = unique_service("beside");
    for (std::uint8_t start = 1; start <= 6; ++start)
        ASSERT_TRUE(store_capture_key(sample_key(start), service).ok());
    EXPECT_EQ(stored_items(service, "capture-key"), 6);
    auto loaded = load_capture_key(service);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ(**loaded, sample_key(1));
    auto key = CaptureKeyCell(service).get();
    ASSERT_TRUE(key.ok()) << key.error().display_text();
    EXPECT_EQ(*key, sample_key(1));
}
#endif

#ifdef _WIN32
// A first use's write stalls past its time limit and is given up, but runs on. The next use waits for
// it instead of reading "none" and storing a key of its own that the late write would land over; once
// the write has landed, later uses have the key it wrote.
TEST(CaptureKeyStore, AWriteGivenUpAtItsTimeLimitStaysTheOnlyWriterOfItsCredential)
{
    constexpr std::chrono::milliseconds kShort { 500 };
    const std::string service = unique_service("stalled-write");
    const std::string given_up = "keyring error: " + platform::credential_store_timeout_text(kShort);
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(reached && released);

    CaptureKeyCell first(service, platform::StoreCallOptions(kShort, [reached, released] {
        SetEvent(reached);
        WaitForSingleObject(released, INFINITE);
    }));
    auto stalled = first.get();
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().display_text(), given_up);
    ASSERT_EQ(WaitForSingleObject(reached, INFINITE), WAIT_OBJECT_0);

    CaptureKeyCell next(service, kShort);
    auto waited = next.get();
    ASSERT_FALSE(waited.ok()) << "a second key was made while the first was being written";
    EXPECT_EQ(waited.error().display_text(), given_up);
    EXPECT_FALSE(stored_credential(service, "capture-key"));

    SetEvent(released);
    auto key = CaptureKeyCell(service).get();
    ASSERT_TRUE(key.ok()) << key.error().display_text();
    auto credential = stored_credential(service, "capture-key");
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->blob, utf16le_of(base64_encode(*key)));
    CloseHandle(reached);
    CloseHandle(released);
}
#endif

#ifndef _WIN32
// A D-Bus session bus of the test's own, on which no Secret Service runs and none can be started on
// demand (the only service the bus can start is gnome-keyring's unlock prompt, shown on the session's
// display), with a child of this executable in one of its roles on it. Stdin of the child is a socket
// to the test: the child reports there and waits there.
class CaptureKeyStoreOnAPrivateBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace std::chrono_literals;
        std::filesystem::create_directory(m_root / "data");
        std::filesystem::create_directory(m_root / "run");
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directory(m_root / "services");
        std::ofstream(m_root / "services" / "org.gnome.keyring.SystemPrompter.service")
            << "[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=/usr/libexec/gcr-prompter\n";
        {
            std::ofstream config(m_root / "bus.conf");
            config << "<busconfig><type>session</type><listen>unix:dir=" << m_root.path().string()
                   << "</listen><auth>EXTERNAL</auth><servicedir>" << (m_root / "services").string()
                   << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                      "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        auto [address_in, address_out] = make_pipe();
        m_bus.emplace(spawn_process(
            { "dbus-daemon", "--config-file=" + (m_root / "bus.conf").string(), "--nofork", "--print-address=1" }, {},
            { { address_out.get(), STDOUT_FILENO } }));
        address_out.reset();
        ASSERT_TRUE(m_bus->started());
        auto address = read_line(address_in.get(), 15s);
        ASSERT_TRUE(address) << "the private bus did not come up";
        m_address = *address;
        m_session = { { "DBUS_SESSION_BUS_ADDRESS", m_address }, { "XDG_DATA_HOME", (m_root / "data").string() },
            { "XDG_RUNTIME_DIR", (m_root / "run").string() } };
    }

    void start_child(const std::string& role, const std::string& purpose)
    {
        int ends[2] = { -1, -1 };
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_to_child = Fd(ends[0]);
        Fd child_end(ends[1]);
        auto environment = m_session;
        environment["VELKOR_TEST_CHILD_ROLE"] = role;
        environment["VELKOR_TEST_KEY_SERVICE"] = unique_service(purpose);
        m_child.emplace(spawn_process({ "/proc/self/exe" }, environment, { { child_end.get(), STDIN_FILENO } }));
        ASSERT_TRUE(m_child->started());
    }

    // The child's report; it says why on standard error when it ends instead.
    std::optional<std::string> child_report()
    {
        using namespace std::chrono_literals;
        return read_line(m_to_child.get(), 15s);
    }

    enum class Keyrings { LoginUnlocked, None };

    // Starts gnome-keyring's Secret Service on the bus and waits until it holds its name: with its login
    // keyring made and unlocked, or with no keyring at all, as in a first session or an autologin.
    void start_keyring(Keyrings keyrings = Keyrings::LoginUnlocked)
    {
        auto [password_in, password_out] = make_pipe();
        const std::string password = "velkor-test";
        ASSERT_EQ(write(password_out.get(), password.data(), password.size()), static_cast<ssize_t>(password.size()));
        password_out.reset();
        Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
        std::vector<std::string> command { "gnome-keyring-daemon", "--foreground", "--components=secrets" };
        if (keyrings == Keyrings::LoginUnlocked)
            command.insert(command.begin() + 2, "--unlock");
        m_keyring.emplace(spawn_process(
            command, m_session, { { password_in.get(), STDIN_FILENO }, { discard.get(), STDOUT_FILENO } }));
        ASSERT_TRUE(m_keyring->started());
        StartedProcess owner_wait(spawn_process(
            { "gdbus", "wait", "--address", m_address, "--timeout", "15", "org.freedesktop.secrets" }, {}));
        ASSERT_TRUE(owner_wait.succeeds()) << "the Secret Service did not come up on the private bus";
    }

    // True while gnome-keyring answers on the bus.
    bool keyring_answers()
    {
        Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
        return StartedProcess(spawn_process({ "gdbus", "call", "--address", m_address, "--timeout", "15", "--dest",
                                                "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                                                "--method", "org.freedesktop.DBus.Peer.Ping" },
                                  {}, { { discard.get(), STDOUT_FILENO } }))
            .succeeds();
    }

    // Lets the child go on from its report.
    bool let_child_go() { return send(m_to_child.get(), "g", 1, MSG_NOSIGNAL) == 1; }
    // Lets the child go on and waits for it; true when it did its part.
    bool child_succeeds() { return let_child_go() && m_child->succeeds(); }

    // gnome-keyring's unlock prompts show on a display of their own, where they grab no input that other
    // tests inject.
    void show_prompts_on_a_display_of_their_own()
    {
        ASSERT_TRUE(m_screen.start(640, 480));
        const char* display = std::getenv("DISPLAY");
        m_saved_display = display ? display : "";
        m_screen.use();
        Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
        StartedProcess prompt_display(
            spawn_process({ "gdbus", "call", "--address", m_address, "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
                              "{'DISPLAY': '" + std::string(std::getenv("DISPLAY")) + "'}" },
                {}, { { discard.get(), STDOUT_FILENO } }));
        ASSERT_TRUE(prompt_display.succeeds());
    }

    // Waits for gnome-keyring's prompt (to unlock a keyring or to make one) to show, then gives it the
    // input of these xdotool commands, as a person at the keyboard would.
    void on_prompt(const std::vector<std::vector<std::string>>& input)
    {
        auto [window_in, window_out] = make_pipe();
        StartedProcess search(spawn_process(
            { "timeout", "15", "xdotool", "search", "--sync", "--onlyvisible", "--class", "gcr-prompter" }, {},
            { { window_out.get(), STDOUT_FILENO } }));
        window_out.reset();
        auto window = read_line(window_in.get(), std::chrono::seconds(20));
        ASSERT_TRUE(search.succeeds() && window) << "no prompt showed";
        ASSERT_TRUE(StartedProcess(spawn_process({ "xdotool", "windowfocus", "--sync", *window }, {})).succeeds());
        for (auto command : input) {
            command.insert(command.begin(), "xdotool");
            ASSERT_TRUE(StartedProcess(spawn_process(command, {})).succeeds()) << command[1];
        }
    }

    void TearDown() override
    {
        if (m_saved_display)
            setenv("DISPLAY", m_saved_display->c_str(), 1);
    }

    velkor::testing::TempDir m_root;
    velkor::testing::PrivateXvfb m_screen;
    std::optional<std::string> m_saved_display;
    std::optional<StartedProcess> m_bus;
    std::string m_address;
    std::map<std::string, std::string> m_session;
    Fd m_to_child;
    // Declared after the bus and before the keyring: stopped before the bus, after the keyring.
    std::optional<StartedProcess> m_child;
    std::optional<StartedProcess> m_keyring;
};

// The first use fails over a connection that stays good; then the test starts gnome-keyring on that
// bus and lets the child try again.
TEST_F(CaptureKeyStoreOnAPrivateBus, AStoreThatIsUnreachableIsTriedAgainOnTheNextUse)
{
    start_child("retry", "unreachable");
    ASSERT_EQ(child_report(), "first use failed");
    start_keyring();
    EXPECT_TRUE(child_succeeds());
}

// A locked keyring answers the first use of the key only once a person has dealt with its unlock
// prompt: the use is given up at its time limit, and the prompt is left for the person (dismissing it
// makes gnome-keyring abort once the child has gone).
TEST_F(CaptureKeyStoreOnAPrivateBus, ALockedKeyringIsGivenUpAtTheTimeLimitAndKeepsRunning)
{
    show_prompts_on_a_display_of_their_own();
    start_keyring();
    start_child("locked-store", "locked");
    ASSERT_EQ(child_report(), "given up");
    EXPECT_TRUE(child_succeeds());
    EXPECT_TRUE(keyring_answers());
}

// Every call to a store that never answers is given up at its time limit, the first use of the key
// and a write alike, and the thread goes on; once a working store has taken the name, the next use
// succeeds. Without the limit the first use would still wait when the test gives up reading.
TEST_F(CaptureKeyStoreOnAPrivateBus, AStoreThatNeverAnswersIsGivenUpAtTheTimeLimitAndTheNextUseGoesOn)
{
    SilentSecretService silent(m_address);
    ASSERT_EQ(silent.failure(), "");
    start_child("silent-store", "silent");
    ASSERT_EQ(child_report(), "given up");
    silent.stop();
    start_keyring();
    EXPECT_TRUE(child_succeeds());
}

// A locked item whose unlock prompt the person dismisses is there all the same: the capture key and
// the session key each fail with the keyring's error, and no item is created in its place.
TEST_F(CaptureKeyStoreOnAPrivateBus, AnItemWhoseUnlockIsDismissedIsAKeyringErrorAndNoKeyIsMade)
{
    StandInSecretService store(m_address, { .dismiss_unlock = true });
    ASSERT_EQ(store.failure(), "");
    start_child("dismissed-prompt", "dismissed");
    EXPECT_TRUE(m_child->succeeds());
    EXPECT_EQ(store.prompts(), 2);
    EXPECT_EQ(store.created_items(), 0);
}

// The real keyring, locked after the key was made: the first use's prompt is dismissed and fails,
// the next use's prompt is answered and gives the same key, so what was sealed before still opens.
TEST_F(CaptureKeyStoreOnAPrivateBus, ADismissedUnlockPromptKeepsTheKeyForTheNextOneAnswered)
{
    show_prompts_on_a_display_of_their_own();
    start_keyring();
    start_child("dismiss-then-answer", "dismiss-then-answer");
    ASSERT_EQ(child_report(), "locked");
    ASSERT_TRUE(let_child_go());
    on_prompt({ { "key", "Escape" } });
    ASSERT_EQ(child_report(), "dismissed");
    ASSERT_TRUE(let_child_go());
    on_prompt({ { "type", "velkor-test" }, { "key", "Return" } });
    EXPECT_TRUE(m_child->succeeds());
    EXPECT_TRUE(keyring_answers());
}

// gnome-keyring with no keyring at all: the first use asks the person for a new one. Dismissed, the use
// fails with the keyring's error and stores nothing; answered at the next use, the keyring is made with
// the key in it, and the key in use is the one read back from it.
TEST_F(CaptureKeyStoreOnAPrivateBus, WithoutAnyKeyringAUseMakesOneOnlyWhenThePersonAnswers)
{
    show_prompts_on_a_display_of_their_own();
    start_keyring(Keyrings::None);
    start_child("make-keyring", "make-keyring");
    ASSERT_EQ(child_report(), "started");
    ASSERT_TRUE(let_child_go());
    on_prompt({ { "key", "Escape" } });
    ASSERT_EQ(child_report(), "dismissed");
    ASSERT_TRUE(let_child_go());
    const std::vector<std::vector<std::string>> answer
        = { { "type", "velkor-test" }, { "key", "Tab" }, { "type", "velkor-test" }, { "key", "Return" } };
    on_prompt(answer);
    // A refused answer is asked for again (see the child), as a person would be.
    for (int again = 0; again < 2 && child_report() == "asked again"; ++again) {
        ASSERT_TRUE(let_child_go());
        on_prompt(answer);
    }
    EXPECT_TRUE(m_child->succeeds());
    EXPECT_TRUE(keyring_answers());
}

// Processes released together at their first use end with one key and one item, whatever order the
// store lists its items in and whether or not it has a default collection. The answers take their time,
// so that every process would search before any had written.
TEST_F(CaptureKeyStoreOnAPrivateBus, FirstUsesAtOnceEndWithOneKeyHoweverTheStoreNamesItsItems)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        SecretServiceBehaviour behaviour;
    };
    const Case cases[] = {
        { "items numbered in creation order", { .answer_delay = 100ms } },
        { "items named at random", { .random_item_names = true, .answer_delay = 100ms } },
        { "no default collection", { .random_item_names = true, .default_collection = false, .answer_delay = 100ms } },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInSecretService store(m_address, c.behaviour);
        ASSERT_EQ(store.failure(), "");
        const std::string service = unique_service("at-once-" + std::to_string(index++));
        const auto reports = first_uses_at_once(service, 4, m_session);
        const std::string stored = later_read(service, m_session);
        ASSERT_EQ(stored.rfind("key ", 0), 0u) << stored;
        for (const std::string& report : reports)
            EXPECT_EQ(report, stored);
        EXPECT_EQ(store.created_items(), 1);
        EXPECT_EQ(store.created_collections(), c.behaviour.default_collection ? 0 : 1);
    }
}

// A store that takes its time over every answer: the first use is given up once its one time limit
// has passed, though each of its steps alone would have been answered in time.
TEST_F(CaptureKeyStoreOnAPrivateBus, OneUseOfAKeyIsGivenUpAtOneTimeLimitForAllItsCalls)
{
    StandInSecretService store(m_address, { .answer_delay = kSlowAnswer });
    ASSERT_EQ(store.failure(), "");
    start_child("slow-store", "slow");
    EXPECT_TRUE(m_child->succeeds());
}

#endif

} // namespace
