#include "backend/Keychain.h"

#include <QByteArray>
#include <QStringDecoder>

#include <libsecret/secret.h>

#include <mutex>

namespace {

// Items are found by service and account alone, as one item per pair, whoever stored them.
const SecretSchema *schema()
{
    static const SecretSchema s = {
        "app.tovrin.Tovrin.SessionToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// libsecret's own mutexes cover its internals; this one keeps each of our delete-then-store
// sequences whole when several threads use the keychain at once.
std::mutex &keychainMutex()
{
    static std::mutex m;
    return m;
}

bool busCallReturnsTrue(GDBusConnection *bus, const char *method, GVariant *arguments, const GVariantType *replyType,
                        bool (*accept)(GVariant *))
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, arguments, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    const bool result = accept(reply);
    g_variant_unref(reply);
    return result;
}

// libsecret's synchronous calls wait for D-Bus activation (up to the bus's time-out) when
// nothing serves the Secret Service, so its absence is established up front with two quick
// questions to the bus daemon: is the name owned, or at least activatable?
bool secretServiceReachable()
{
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // The shared bus connection would otherwise end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    bool reachable = false;
    if (!g_dbus_connection_is_closed(bus)) {
        static const char *name = "org.freedesktop.secrets";
        reachable = busCallReturnsTrue(bus, "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                       [](GVariant *reply) {
                                           gboolean owned = FALSE;
                                           g_variant_get(reply, "(b)", &owned);
                                           return owned == TRUE;
                                       });
        if (!reachable) {
            reachable = busCallReturnsTrue(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                           [](GVariant *reply) {
                                               const gchar **names = nullptr;
                                               g_variant_get(reply, "(^a&s)", &names);
                                               bool found = false;
                                               for (const gchar **n = names; n && *n && !found; ++n)
                                                   found = g_strcmp0(*n, name) == 0;
                                               g_free(names);
                                               return found;
                                           });
        }
    }
    g_object_unref(bus);
    return reachable;
}

void removeLocked()
{
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", Keychain::service, "account",
                               Keychain::account, nullptr);
    g_clear_error(&error);
}

} // namespace

bool Keychain::save(const QString &token)
{
    std::lock_guard lock(keychainMutex());
    if (!secretServiceReachable())
        return false;
    removeLocked();

    const QByteArray bytes = token.toUtf8();
    SecretValue *value = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    GError *error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                              "Tovrin session token", value, nullptr, &error,
                                                              "service", service, "account", account, nullptr);
    g_clear_error(&error);
    secret_value_unref(value);
    return stored == TRUE;
}

std::optional<QString> Keychain::load()
{
    std::lock_guard lock(keychainMutex());
    if (!secretServiceReachable())
        return std::nullopt;

    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service, "account",
                                                            account, nullptr);
    g_clear_error(&error);
    if (!value)
        return std::nullopt;

    gsize length = 0;
    const gchar *data = secret_value_get(value, &length);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString token = utf8(QByteArrayView(data, qsizetype(length)));
    const bool valid = !utf8.hasError();
    secret_value_unref(value);
    if (!valid)
        return std::nullopt;
    return token;
}

void Keychain::remove()
{
    std::lock_guard lock(keychainMutex());
    if (!secretServiceReachable())
        return;
    removeLocked();
}

