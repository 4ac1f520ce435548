#pragma once
// Stand-ins for the Secret Service on a D-Bus bus of a test's own, as unkind as a real one can be where
// the credential store relies on it: a service that never answers, prompts that end dismissed, items
// named at random, no collection behind the "default" alias, answers that take their time.
//
// Where they are kinder than gnome-keyring: no encrypted sessions (only "plain", which libsecret falls
// back to after its first choice is refused), no item or collection locks but the dismissed ones, no
// deletion, and a new collection is made without a prompt.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

// A connection of its own to the bus at `address`; null with the failure's text.
GDBusConnection* connect_to_bus(const std::string& address, std::string& failure);

// The Secret Service's name for `connection`; the failure's text, or empty once it holds the name.
std::string own_secrets_name(GDBusConnection* connection);

// Holds org.freedesktop.secrets on a bus and never answers a call made to it, as a Secret Service
// stuck on a prompt or hung would. Gives the name up with the object.
class SilentSecretService final {
public:
    explicit SilentSecretService(const std::string& address);
    ~SilentSecretService() { stop(); }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // Empty when the service holds the name.
    const std::string& failure() const { return m_failure; }
    void stop();

private:
    GDBusConnection* m_connection { nullptr };
    std::string m_failure;
};

struct SecretServiceBehaviour {
    // Every search lists one locked item and every unlock prompt ends dismissed, as gnome-keyring does
    // when the person closes its prompt. Items it is asked to create are counted, not kept.
    bool dismiss_unlock { false };
    // Items named at random, as a Secret Service may; gnome-keyring numbers them in creation order.
    bool random_item_names { false };
    // Whether a collection stands behind the "default" alias before a client makes one.
    bool default_collection { true };
    // How long every answer takes, as a busy keyring's would.
    std::chrono::milliseconds answer_delay { 0 };
};

// A Secret Service on a thread of its own that keeps the items it is asked to create, with their
// attributes, secret and creation time in whole seconds, and answers searches and secrets from them.
class StandInSecretService final {
public:
    StandInSecretService(const std::string& address, SecretServiceBehaviour behaviour);
    ~StandInSecretService();
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    // Empty when the service holds the name.
    const std::string& failure() const { return m_failure; }
    int prompts() const { return m_prompts; }
    // Items created, kept or (when dismissing) not.
    int created_items() const { return m_created_items; }
    int created_collections() const { return m_created_collections; }

private:
    struct Item {
        std::string path;
        std::map<std::string, std::string> attributes;
        std::string secret;
        std::string content_type;
        guint64 created { 0 };
    };
    struct Call;

    void run();
    std::string serve();
    static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
        const gchar* interface, const gchar* property, GError** error, gpointer data);
    void answer(const Call& call);
    void create_item(const Call& call);
    void create_collection(const Call& call);
    std::string default_collection_path() const;
    const Item* item_at(std::string_view path) const;

    std::string m_address;
    SecretServiceBehaviour m_behaviour;
    std::string m_failure;
    std::thread m_thread;
    GMainContext* m_context { nullptr };
    GMainLoop* m_loop { nullptr };
    GDBusConnection* m_connection { nullptr };
    GDBusNodeInfo* m_node { nullptr };
    // Only the service's thread touches these.
    bool m_has_default { true };
    std::vector<Item> m_items;
    int m_next_item { 1 };
    std::atomic<int> m_prompts { 0 };
    std::atomic<int> m_created_items { 0 };
    std::atomic<int> m_created_collections { 0 };
};

} // namespace velkor::testing
