/*
 * Provides two fake Secret Service providers that own the org.freedesktop.secrets name on a D-Bus
 * bus at a given address. SilentSecretService holds the name but drops every incoming method call,
 * so clients get no answer. StandInSecretService runs its own GLib main context and loop on a
 * thread, registers the service, alias, collection and prompt objects, and answers calls from
 * in-memory items, optionally after a delay. Its behaviour flags choose whether a default
 * collection exists, whether unlocking goes through a prompt that is dismissed, and how new items
 * are named. The constructor returns only after the thread has reported whether setup succeeded.
 */
#include "support/secret_service.h"

#include <ctime>
#include <future>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

namespace velkor::testing {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kMadeCollection = "/org/freedesktop/secrets/collection/default";
constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";
constexpr const char* kNoPrompt = "/";

// The interfaces in the order the objects are registered with: service, collection, prompt, item.
constexpr const char* kInterfaces = "<node>"
                                    "<interface name='org.freedesktop.Secret.Service'>"
                                    "<method name='OpenSession'><arg type='s' direction='in'/>"
                                    "<arg type='v' direction='in'/><arg type='v' direction='out'/>"
                                    "<arg type='o' direction='out'/></method>"
                                    "<method name='CreateCollection'><arg type='a{sv}' direction='in'/>"
                                    "<arg type='s' direction='in'/><arg type='o' direction='out'/>"
                                    "<arg type='o' direction='out'/></method>"
                                    "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
                                    "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
                                    "<method name='Unlock'><arg type='ao' direction='in'/>"
                                    "<arg type='ao' direction='out'/><arg type='o' direction='out'/></method>"
                                    "<method name='GetSecrets'><arg type='ao' direction='in'/>"
                                    "<arg type='o' direction='in'/><arg type='a{o(oayays)}' direction='out'/></method>"
                                    "</interface>"
                                    "<interface name='org.freedesktop.Secret.Collection'>"
                                    "<method name='CreateItem'><arg type='a{sv}' direction='in'/>"
                                    "<arg type='(oayays)' direction='in'/><arg type='b' direction='in'/>"
                                    "<arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
                                    "</interface>"
                                    "<interface name='org.freedesktop.Secret.Prompt'>"
                                    "<method name='Prompt'><arg type='s' direction='in'/></method>"
                                    "<method name='Dismiss'/>"
                                    "</interface>"
                                    "<interface name='org.freedesktop.Secret.Item'>"
                                    "<property name='Created' type='t' access='read'/>"
                                    "<property name='Modified' type='t' access='read'/>"
                                    "<property name='Locked' type='b' access='read'/>"
                                    "</interface>"
                                    "</node>";

// Takes ownership of the error: it returns the message, then frees the error. A null error or a
// null message gives "unknown failure".
std::string take(GError* error)
{
    std::string text = error && error->message ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

// Element size 1 matches the D-Bus type ay; the secret value and the empty session parameters use
// it.
GVariant* bytes_value(const std::string& bytes)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// Reads an ay value back into a string; an empty array gives an empty string.
std::string bytes_of(GVariant* value)
{
    gsize length = 0;
    const void* data = g_variant_get_fixed_array(value, &length, 1);
    return std::string(static_cast<const char*>(data), length);
}

} // namespace

GDBusConnection* connect_to_bus(const std::string& address, std::string& failure)
{
    GError* error = nullptr;
    // The message-bus flag makes the connection register with the bus and get a unique name, which
    // RequestName needs. On failure the result is null and failure holds the message.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(),
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection)
        failure = take(error);
    return connection;
}

std::string own_secrets_name(GDBusConnection* connection)
{
    // With the do-not-queue flag, the request answers at once instead of waiting in line behind
    // the current owner.
    constexpr guint32 kDoNotQueue = 4;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        return take(error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    constexpr guint32 kPrimaryOwner = 1;
    // An empty string means this connection now owns the name; any other answer leaves a message.
    return answer == kPrimaryOwner ? std::string() : "the name is held by another service";
}

SilentSecretService::SilentSecretService(const std::string& address)
{
    m_connection = connect_to_bus(address, m_failure);
    if (!m_connection)
        return;
    g_dbus_connection_add_filter(
        m_connection,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            // A filter that returns null drops the message and must release it. Replies and
            // signals still pass, so the RequestName reply below arrives even though the filter is
            // already in place.
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        nullptr, nullptr);
    // An empty failure means the service holds the name and will ignore every call.
    m_failure = own_secrets_name(m_connection);
}

void SilentSecretService::stop()
{
    // The pointer is cleared, so a second stop does nothing.
    if (m_connection) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
        m_connection = nullptr;
    }
}

// One call, answered once the behaviour's delay has passed. Holds a reference to its parameters.
struct StandInSecretService::Call {
    // The parameters are referenced because a delayed answer runs after on_call has returned and
    // its borrowed parameters are gone.
    Call(StandInSecretService* self, GDBusConnection* connection, std::string path, std::string method,
        GVariant* parameters, GDBusMethodInvocation* invocation)
        : self(self)
        , connection(connection)
        , path(std::move(path))
        , method(std::move(method))
        , parameters(g_variant_ref(parameters))
        , invocation(invocation)
    {
    }
    ~Call() { g_variant_unref(parameters); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    StandInSecretService* self;
    GDBusConnection* connection;
    std::string path;
    std::string method;
    GVariant* parameters;
    GDBusMethodInvocation* invocation;
};

StandInSecretService::StandInSecretService(const std::string& address, SecretServiceBehaviour behaviour)
    : m_address(address)
    , m_behaviour(behaviour)
    , m_has_default(behaviour.default_collection)
{
    // started is captured by reference. That holds because the constructor blocks on the future
    // until the thread has called set_value.
    std::promise<std::string> started;
    auto failure = started.get_future();
    m_thread = std::thread([this, &started] {
        m_context = g_main_context_new();
        // The context is pushed as thread default before serve, so the connection it opens
        // dispatches calls and timeouts on this thread.
        g_main_context_push_thread_default(m_context);
        std::string failure = serve();
        if (failure.empty())
            m_loop = g_main_loop_new(m_context, FALSE);
        started.set_value(failure);
        run();
    });
    // The failure string is empty on success; it is set before m_loop is read anywhere outside the
    // thread.
    m_failure = failure.get();
}

StandInSecretService::~StandInSecretService()
{
    // The quit is sent through the service's context, so it runs on the service thread between
    // callbacks. Without a loop, the thread has already ended or is ending.
    if (m_loop)
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
    // Joining waits for run to close the connection and release the context.
    m_thread.join();
}

void StandInSecretService::run()
{
    // g_main_loop_run returns only after the destructor's quit. Teardown then goes loop,
    // connection, node info, context.
    if (m_loop) {
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
    }
    if (m_connection) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
    if (m_node)
        g_dbus_node_info_unref(m_node);
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
}

std::string StandInSecretService::serve()
{
    GError* error = nullptr;
    // Indices into m_node->interfaces follow the XML order: 0 service, 1 collection, 2 prompt, 3
    // item.
    m_node = g_dbus_node_info_new_for_xml(kInterfaces, &error);
    if (!m_node)
        return take(error);
    std::string failure;
    m_connection = connect_to_bus(m_address, failure);
    if (!m_connection)
        return failure;
    static const GDBusInterfaceVTable vtable { &StandInSecretService::on_call, nullptr, nullptr, { nullptr } };
    // The alias stands whether or not a collection is behind it, as gnome-keyring's does: a call there
    // then fails as a missing object.
    const std::pair<const char*, int> objects[] = {
        { kServicePath, 0 },
        { kDefaultAlias, 1 },
        { kLoginCollection, 1 },
        { kMadeCollection, 1 },
        { kPrompt, 2 },
    };
    // The three collection paths share interface 1. The prompt gets interface 2, and items are
    // registered later, one at a time, with interface 3.
    for (const auto& [path, which] : objects) {
        if (!g_dbus_connection_register_object(
                m_connection, path, m_node->interfaces[which], &vtable, this, nullptr, &error))
            return take(error);
    }
    // The name is requested last, so no client sees the service before its objects exist.
    return own_secrets_name(m_connection);
}

void StandInSecretService::on_call(GDBusConnection* connection, const gchar*, const gchar* path, const gchar*,
    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    auto* self = static_cast<StandInSecretService*>(data);
    auto call = std::make_unique<Call>(self, connection, path, method, parameters, invocation);
    // With no delay, the call is answered here and the unique_ptr deletes it on return.
    if (self->m_behaviour.answer_delay.count() <= 0) {
        self->answer(*call);
        return;
    }
    // The timeout source owns the released Call and deletes it through the destroy function after
    // its one run. For an answer_delay of 50 ms, the answer comes about 50 ms later on the service
    // thread.
    GSource* later = g_timeout_source_new(static_cast<guint>(self->m_behaviour.answer_delay.count()));
    g_source_set_callback(
        later,
        [](gpointer pending) -> gboolean {
            auto* call = static_cast<Call*>(pending);
            call->self->answer(*call);
            return G_SOURCE_REMOVE;
        },
        call.release(), [](gpointer pending) { delete static_cast<Call*>(pending); });
    g_source_attach(later, self->m_context);
    g_source_unref(later);
}

GVariant* StandInSecretService::on_get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
    const gchar* property, GError** error, gpointer data)
{
    auto* self = static_cast<StandInSecretService*>(data);
    const Item* item = self->item_at(path);
    if (!item) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "No such item %s", path);
        return nullptr;
    }
    // Locked is always false. Every other property registered for items, Created or Modified,
    // returns the creation time.
    const std::string_view name = property;
    if (name == "Locked")
        return g_variant_new_boolean(FALSE);
    return g_variant_new_uint64(item->created);
}

const StandInSecretService::Item* StandInSecretService::item_at(std::string_view path) const
{
    // A linear search by object path; null when no item has that path.
    for (const Item& item : m_items) {
        if (item.path == path)
            return &item;
    }
    return nullptr;
}

std::string StandInSecretService::default_collection_path() const
{
    // The alias resolves to the login collection when one exists from the start, otherwise to the
    // collection that CreateCollection reports.
    return m_behaviour.default_collection ? kLoginCollection : kMadeCollection;
}

void StandInSecretService::answer(const Call& call)
{
    GDBusMethodInvocation* invocation = call.invocation;
    const std::string& name = call.method;
    if (name == "OpenSession") {
        const gchar* algorithm = nullptr;
        g_variant_get(call.parameters, "(&sv)", &algorithm, nullptr);
        // Only the plain algorithm is accepted. It answers with an empty output value and one
        // fixed session path used for every client.
        if (std::string_view(algorithm) != "plain") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.NotSupported", "plain sessions only");
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
            g_variant_new(
                "(@vo)", g_variant_new_variant(g_variant_new_string("")), "/org/freedesktop/secrets/session/s1"));
    } else if (name == "SearchItems" && m_behaviour.dismiss_unlock) {
        // With dismiss_unlock, every search reports this one item as locked and none as unlocked,
        // so a client must call Unlock.
        const char* item = "/org/freedesktop/secrets/collection/login/1";
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@ao)", g_variant_new_objv(nullptr, 0), g_variant_new_objv(&item, 1)));
    } else if (name == "SearchItems") {
        GVariant* wanted = g_variant_get_child_value(call.parameters, 0);
        std::vector<const gchar*> found;
        for (const Item& item : m_items) {
            bool matches = true;
            GVariantIter iter;
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            g_variant_iter_init(&iter, wanted);
            // An item matches only if it holds every queried attribute with an equal value. An
            // empty query matches every item.
            while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
                auto stored = item.attributes.find(key);
                matches = matches && stored != item.attributes.end() && stored->second == value;
            }
            if (matches)
                found.push_back(item.path.c_str());
        }
        g_variant_unref(wanted);
        g_dbus_method_invocation_return_value(invocation,
            g_variant_new("(@ao@ao)", g_variant_new_objv(found.data(), static_cast<gssize>(found.size())),
                g_variant_new_objv(nullptr, 0)));
    } else if (name == "Unlock" && m_behaviour.dismiss_unlock) {
        // With dismiss_unlock, nothing is unlocked at once and the client is sent to the prompt.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@o)", g_variant_new_objv(nullptr, 0), g_variant_new_object_path(kPrompt)));
    } else if (name == "Unlock") {
        // Nothing here is locked: everything asked for is unlocked at once.
        GVariant* paths = g_variant_get_child_value(call.parameters, 0);
        // The requested paths come back as unlocked, with "/" meaning no prompt.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@o)", paths, g_variant_new_object_path(kNoPrompt)));
    } else if (name == "Prompt") {
        // The reply is sent before the Completed signal, with dismissed set to TRUE and an empty
        // result. m_prompts counts how many prompts were shown.
        ++m_prompts;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(call.connection, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
            g_variant_new("(b@v)", TRUE, g_variant_new_variant(g_variant_new_objv(nullptr, 0))), nullptr);
    } else if (name == "GetSecrets") {
        GVariant* paths = nullptr;
        const gchar* session = nullptr;
        g_variant_get(call.parameters, "(@ao&o)", &paths, &session);
        GVariantBuilder secrets;
        g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
        GVariantIter iter;
        const gchar* path = nullptr;
        g_variant_iter_init(&iter, paths);
        // Paths that name no item are left out of the answer. Each secret carries the caller's
        // session path, empty parameters, the stored bytes and its content type.
        while (g_variant_iter_next(&iter, "&o", &path)) {
            if (const Item* item = item_at(path))
                g_variant_builder_add(&secrets, "{o(o@ay@ays)}", path, session, bytes_value({}),
                    bytes_value(item->secret), item->content_type.c_str());
        }
        g_variant_unref(paths);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
    } else if (name == "CreateItem") {
        create_item(call);
    } else if (name == "CreateCollection") {
        create_collection(call);
    } else {
        // Any other method, Dismiss included, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void StandInSecretService::create_item(const Call& call)
{
    // Through the alias with no default collection, creation fails as a missing object, as the
    // comment in serve describes.
    if (call.path == kDefaultAlias && !m_has_default) {
        g_dbus_method_invocation_return_dbus_error(
            call.invocation, "org.freedesktop.Secret.Error.NoSuchObject", "The collection does not exist");
        return;
    }
    // The count rises before the dismiss_unlock check, so items accepted in that mode are counted
    // even though none is stored.
    ++m_created_items;
    if (m_behaviour.dismiss_unlock) {
        g_dbus_method_invocation_return_value(
            call.invocation, g_variant_new("(oo)", "/org/freedesktop/secrets/collection/login/2", kNoPrompt));
        return;
    }
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    gboolean replace = FALSE;
    // The replace flag is read but makes no difference: every call adds a new item.
    g_variant_get(call.parameters, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
    Item item;
    GVariant* attributes
        = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
    if (attributes) {
        GVariantIter iter;
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        g_variant_iter_init(&iter, attributes);
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
            item.attributes[key] = value;
        g_variant_unref(attributes);
    }
    // Child 2 of the secret struct (oayays) is the value and child 3 is the content type.
    GVariant* value = g_variant_get_child_value(secret, 2);
    item.secret = bytes_of(value);
    g_variant_unref(value);
    const gchar* content_type = nullptr;
    g_variant_get_child(secret, 3, "&s", &content_type);
    item.content_type = content_type ? content_type : "";
    g_variant_unref(secret);
    g_variant_unref(properties);

    // Writes through the alias land in the collection that default_collection_path picks; any
    // other path keeps its own.
    const std::string collection = call.path == kDefaultAlias ? default_collection_path() : call.path;
    if (m_behaviour.random_item_names) {
        // The generator is static, so it is seeded once and shared by every instance. Names look
        // like collection/i followed by a 64-bit number.
        static std::mt19937_64 random { std::random_device()() };
        item.path = collection + "/i" + std::to_string(random());
    } else {
        // With sequential names and m_next_item at 3, an item created through the alias with a
        // default collection gets .../collection/login/3.
        item.path = collection + "/" + std::to_string(m_next_item++);
    }
    // Seconds since the epoch, returned for both Created and Modified.
    item.created = static_cast<guint64>(std::time(nullptr));
    static const GDBusInterfaceVTable item_vtable { nullptr, &StandInSecretService::on_get_property, nullptr,
        { nullptr } };
    // Registering the item lets clients read its properties through on_get_property. A
    // registration error is ignored.
    g_dbus_connection_register_object(
        call.connection, item.path.c_str(), m_node->interfaces[3], &item_vtable, this, nullptr, nullptr);
    m_items.push_back(std::move(item));
    // The path is read from m_items after the move, because item no longer holds it.
    g_dbus_method_invocation_return_value(
        call.invocation, g_variant_new("(oo)", m_items.back().path.c_str(), kNoPrompt));
}

void StandInSecretService::create_collection(const Call& call)
{
    const gchar* alias = nullptr;
    g_variant_get(call.parameters, "(@a{sv}&s)", nullptr, &alias);
    ++m_created_collections;
    // Only the alias "default" makes later writes through the alias succeed. Every call is counted
    // whatever its alias.
    if (std::string_view(alias) == "default")
        m_has_default = true;
    // The reply always names the same collection, which serve registered from the start, with no
    // prompt.
    g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(oo)", kMadeCollection, kNoPrompt));
}

} // namespace velkor::testing
