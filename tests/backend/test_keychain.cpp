#include "backend/BackendClient.h"
#include "backend/Keychain.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Path-level calls: they look at the store without making item objects.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace {

// The same item description the keychain uses, to look at the store from the outside.
const SecretSchema *tokenSchema()
{
    static const SecretSchema s = {
        "app.tovrin.Tovrin.SessionToken",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

GHashTable *attributes(const char *service, const char *account)
{
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("service"), const_cast<char *>(service));
    g_hash_table_insert(table, const_cast<char *>("account"), const_cast<char *>(account));
    return table;
}

SecretService *secretService()
{
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        QTest::qFail(error ? error->message : "no Secret Service", __FILE__, __LINE__);
        g_clear_error(&error);
    }
    return service;
}

// The secrets of every item stored under (service, account).
QList<QByteArray> storedSecrets(const char *serviceName = Keychain::service, const char *account = Keychain::account)
{
    SecretService *service = secretService();
    if (!service)
        return {};
    GHashTable *attrs = attributes(serviceName, account);
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    secret_service_search_for_dbus_paths_sync(service, tokenSchema(), attrs, nullptr, &unlocked, &locked, nullptr);
    QList<QByteArray> secrets;
    for (gchar **path = unlocked; path && *path; ++path) {
        SecretValue *value = secret_service_get_secret_for_dbus_path_sync(service, *path, nullptr, nullptr);
        gsize length = 0;
        const char *data = value ? secret_value_get(value, &length) : nullptr;
        secrets << QByteArray(data, qsizetype(length));
        if (value)
            secret_value_unref(value);
    }
    if (locked && *locked)
        QTest::qFail("a stored token is locked", __FILE__, __LINE__);
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    return secrets;
}

// Adds an item directly, without replacing an existing one.
void addItem(const QByteArray &secret, const char *serviceName = Keychain::service, const char *account = Keychain::account)
{
    GError *error = nullptr;
    SecretService *service = secretService();
    QVERIFY(service);
    SecretCollection *collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    QVERIFY2(collection, error ? error->message : "no default collection");
    GHashTable *attrs = attributes(serviceName, account);
    SecretValue *value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    SecretItem *item = secret_item_create_sync(collection, tokenSchema(), attrs, "test item", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    g_object_unref(collection);
    QVERIFY2(item, error ? error->message : "not created");
    g_object_unref(item);
}

void clearItems(const char *service, const char *account)
{
    GHashTable *attrs = attributes(service, account);
    secret_password_clearv_sync(tokenSchema(), attrs, nullptr, nullptr);
    g_hash_table_unref(attrs);
}

const char *probeVariable = "TOVRIN_KEYCHAIN_PROBE";

// A session bus that knows no services at all, so nothing can be activated on it.
const char *privateBusConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

} // namespace

// Against the real gnome-keyring of the test environment.
class KeychainTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            return;
        clearItems(Keychain::service, Keychain::account);
        clearItems(Keychain::service, "other-account");
    }

    void savedTokenLoadsBack_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << "eyJhbGciOi.x-y_z";
        QTest::newRow("unicode") << "tök€n ✓";
        QTest::newRow("with spaces kept") << " a b ";
    }

    void savedTokenLoadsBack()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            QSKIP("probe run");
        QFETCH(QString, token);
        QCOMPARE(Keychain::load(), std::nullopt);
        QVERIFY(Keychain::save(token));
        QCOMPARE(Keychain::load(), std::optional<QString>(token));
        QCOMPARE(storedSecrets(), QList<QByteArray>({token.toUtf8()}));
        Keychain::remove();
        QCOMPARE(Keychain::load(), std::nullopt);
    }

    void savingTwiceLeavesOneItemWithTheSecondToken()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            QSKIP("probe run");
        Keychain::save(QStringLiteral("first"));
        Keychain::save(QStringLiteral("second"));
        QCOMPARE(storedSecrets(), QList<QByteArray>({"second"}));
        QCOMPARE(Keychain::load(), std::optional<QString>("second"));
    }

    void removeDeletesEveryMatchingItemAndNothingElse()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            QSKIP("probe run");
        addItem("one");
        addItem("two");
        addItem("keep", Keychain::service, "other-account");
        QCOMPARE(storedSecrets().size(), 2);
        Keychain::remove();
        QVERIFY(storedSecrets().isEmpty());
        QCOMPARE(storedSecrets(Keychain::service, "other-account"), QList<QByteArray>({"keep"}));
    }

    void invalidUtf8IsNoToken()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            QSKIP("probe run");
        addItem(QByteArray("tok\xff\xfe", 5));
        QCOMPARE(Keychain::load(), std::nullopt);
    }

    // No Secret Service: no session bus at all, or a bus on which nothing serves (or could be
    // started to serve) the Secret Service. Each runs in a child, since a process keeps its bus.
    void withoutSecretServiceNothingIsStoredAnywhere_data()
    {
        QTest::addColumn<bool>("privateBus");
        QTest::newRow("no session bus") << false;
        QTest::newRow("bus without Secret Service") << true;
    }

    void withoutSecretServiceNothingIsStoredAnywhere()
    {
        if (qEnvironmentVariableIsSet(probeVariable))
            QSKIP("probe run");
        QFETCH(bool, privateBus);
        QTemporaryDir home;
        QProcess bus;
        QByteArray address = "unix:path=" + home.filePath(QStringLiteral("no-bus")).toUtf8();
        if (privateBus) {
            QFile config(home.filePath(QStringLiteral("bus.conf")));
            QVERIFY(config.open(QIODevice::WriteOnly));
            config.write(privateBusConfig);
            config.close();
            bus.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
            QVERIFY(bus.waitForReadyRead(10000));
            address = bus.readLine().trimmed();
            QVERIFY(address.startsWith("unix:"));
        }

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromUtf8(probeVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address));
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment.insert(QString::fromUtf8(name), home.path());
        environment.remove(QStringLiteral("DISPLAY"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("probeWithoutSecretService")});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
        QVERIFY2(child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : KeychainTest::probeWithoutSecretService()"), output.constData());

        // Not in the real keyring (the child could not reach it) and in no file.
        QVERIFY(storedSecrets().isEmpty());
        QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains("probe-secret"), qPrintable(file.fileName()));
        }
        if (privateBus) {
            bus.kill();
            bus.waitForFinished();
        }
    }

    // The child's half of the test above.
    void probeWithoutSecretService()
    {
        if (!qEnvironmentVariableIsSet(probeVariable))
            QSKIP("runs as a child of withoutSecretServiceNothingIsStoredAnywhere");
        QCOMPARE(Keychain::load(), std::nullopt);
        QVERIFY(!Keychain::save(QStringLiteral("probe-secret")));
        QCOMPARE(Keychain::load(), std::nullopt);
        Keychain::remove();

        // Sign-in says why it can't last, and which packages would fix it.
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        qunsetenv("TOVRIN_TOKEN");
        server.routeJson("POST", "/auth/verify", 200, R"({"token":"probe-secret","email":"a@b.c"})");
        BackendClient client;
        const auto result = TestUtil::await(client.verifyLogin(QStringLiteral("a@b.c"), QStringLiteral("123456")));
        QVERIFY(result && !result->ok());
        QCOMPARE(result->error().errorDescription(), QString::fromUtf8(Keychain::noKeyringMessage));
        QVERIFY(result->error().errorDescription().contains(QLatin1String("gnome-keyring")));
        QVERIFY(!client.isSignedIn());
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "test_keychain.moc"
