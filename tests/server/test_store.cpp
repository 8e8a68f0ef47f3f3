#include "Accounts.h"
#include "Crypto.h"
#include "Store.h"
#include "support/TestDatabase.h"

#include <boost/json.hpp>

#include <QFile>
#include <QTest>

#include <thread>

// The sign-in, session, minute and rate-limit rules on a real database: every case runs on a
// SQLite file and on the test environment's PostgreSQL server.
using Kind = TestDatabase::Kind;
Q_DECLARE_METATYPE(TestDatabase::Kind)

namespace json = boost::json;

namespace {

constexpr int64_t t0 = 1'800'000'000; // 2027-01-15, mid-month

json::object body(const Reply &reply)
{
    return json::parse(reply.body).as_object();
}

std::string text(const Reply &reply, const char *key)
{
    const json::object object = body(reply);
    const json::value *value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string request(const json::object &members)
{
    return json::serialize(members);
}

// A database, the settings and the rules over one connection.
struct Fixture {
    explicit Fixture(Kind kind) : database(kind)
    {
        config.development = true;
        if (!database.isValid())
            return;
        store = openStore(database.location().toStdString());
        store->migrate();
    }

    std::string startCode(const std::string &email, const std::string &client = "10.0.0.1", int64_t now = t0)
    {
        const Accounts::Start start = accounts.startLogin(*store, request(json::object{{"email", email}}), client, now);
        return text(start.reply, "devCode");
    }

    Reply verify(const std::string &email, const std::string &code, int64_t now = t0,
                 const std::string &client = "10.0.0.1")
    {
        return accounts.verifyLogin(*store, request(json::object{{"email", email}, {"code", code}}), client, now);
    }

    TestDatabase database;
    ServerConfig config;
    Accounts accounts{config};
    std::unique_ptr<Store> store;
};

std::string wrongOf(const std::string &code)
{
    return code == "111111" ? "222222" : "111111";
}

} // namespace

class TestStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void signInGivesASessionWhoseTokenIsOnlyHashed_data() { kinds(); }
    void signInGivesASessionWhoseTokenIsOnlyHashed();
    void sessionsEnd_data() { kinds(); }
    void sessionsEnd();
    void codesCannotBeGuessed_data() { kinds(); }
    void codesCannotBeGuessed();
    void codesExpireAndAreReplaced_data() { kinds(); }
    void codesExpireAndAreReplaced();
    void rateLimitsPerAddressAndClient_data() { kinds(); }
    void rateLimitsPerAddressAndClient();
    void concurrentChecksGetNoExtraTries_data() { kinds(); }
    void concurrentChecksGetNoExtraTries();
    void usageAddsAtomicallyPerMonth_data() { kinds(); }
    void usageAddsAtomicallyPerMonth();
    void usageReportsAreChecked_data();
    void usageReportsAreChecked();
    void sqlMetacharactersAreStoredVerbatim_data() { kinds(); }
    void sqlMetacharactersAreStoredVerbatim();
    void migrationKeepsData_data() { kinds(); }
    void migrationKeepsData();

private:
    static void kinds()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("sqlite") << Kind::SQLite;
        QTest::newRow("postgresql") << Kind::PostgreSQL;
    }
};

#define FIXTURE(name)                                                                                                  \
    QFETCH(Kind, kind);                                                                                                \
    if (!TestDatabase::available(kind))                                                                                \
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");                                                \
    Fixture name(kind);                                                                                                \
    QVERIFY(name.store)

void TestStore::signInGivesASessionWhoseTokenIsOnlyHashed()
{
    FIXTURE(f);
    const std::string code = f.startCode(" Ada@Example.com ");
    QCOMPARE(code.size(), size_t(6));
    const Reply wrong = f.verify("ada@example.com", wrongOf(code));
    QCOMPARE(wrong.status, 400u);
    QCOMPARE(QByteArray::fromStdString(text(wrong, "error")), QByteArray::fromStdString(Accounts::wrongCode));

    const Reply right = f.verify("ADA@example.com", " " + code + " ");
    QCOMPARE(right.status, 200u);
    const std::string token = text(right, "token");
    QCOMPARE(token.size(), size_t(43)); // 256 bits, base64url
    QCOMPARE(QByteArray::fromStdString(text(right, "email")), QByteArray("ada@example.com"));

    const auto user = f.accounts.authenticate(*f.store, "Bearer " + token, t0);
    QVERIFY(user);
    QCOMPARE(QByteArray::fromStdString(user->email), QByteArray("ada@example.com"));
    QVERIFY(!f.accounts.authenticate(*f.store, "Bearer " + token + "x", t0));
    QVERIFY(!f.accounts.authenticate(*f.store, token, t0));
    // The database holds the digest under which the session is found, not the token.
    QVERIFY(f.store->session(Crypto::sha256Hex(token), t0));
    QVERIFY(!f.store->session(token, t0));

    // Used once: the same code does not sign in again.
    QCOMPARE(f.verify("ada@example.com", code).status, 400u);

    QCOMPARE(f.accounts.signOut(*f.store, "Bearer " + token, "", t0).status, 200u);
    QVERIFY(!f.accounts.authenticate(*f.store, "Bearer " + token, t0));
    QCOMPARE(f.accounts.signOut(*f.store, "Bearer " + token, "", t0).status, 200u); // unknown: 200 all the same
}

// Idle sessions and old ones end; signing out everywhere ends every session of that user only.
void TestStore::sessionsEnd()
{
    FIXTURE(f);
    f.config.sessionIdleSeconds = 3600;
    f.config.sessionLifetimeSeconds = 10 * 3600;
    auto signIn = [&](const std::string &email, int64_t now) {
        const std::string code = f.startCode(email, "10.0.0.9", now);
        return "Bearer " + text(f.verify(email, code, now), "token");
    };
    const std::string idle = signIn("ida@example.com", t0);
    QVERIFY(f.accounts.authenticate(*f.store, idle, t0 + 3599));
    QVERIFY(f.accounts.authenticate(*f.store, idle, t0 + 2 * 3599)); // the use above kept it alive
    QVERIFY(!f.accounts.authenticate(*f.store, idle, t0 + 4 * 3600));

    const std::string old = signIn("ola@example.com", t0);
    for (int64_t at = t0 + 1800; at < t0 + 10 * 3600; at += 1800)
        QVERIFY(f.accounts.authenticate(*f.store, old, at));               // used every half hour
    QVERIFY(!f.accounts.authenticate(*f.store, old, t0 + 10 * 3600 + 60)); // but too old

    const std::string laptop = signIn("eve@example.com", t0);
    const std::string phone = signIn("eve@example.com", t0);
    const std::string other = signIn("sam@example.com", t0);
    QCOMPARE(f.accounts.signOut(*f.store, laptop, R"({"everywhere":"yes"})", t0).status, 400u);
    QCOMPARE(f.accounts.signOut(*f.store, laptop, R"({"everywhere":true})", t0).status, 200u);
    QVERIFY(!f.accounts.authenticate(*f.store, laptop, t0));
    QVERIFY(!f.accounts.authenticate(*f.store, phone, t0));
    QVERIFY(f.accounts.authenticate(*f.store, other, t0));
}

void TestStore::codesCannotBeGuessed()
{
    FIXTURE(f);
    const std::string code = f.startCode("bob@example.com");
    for (int i = 0; i < Accounts::maxTries; ++i) {
        const Reply reply = f.verify("bob@example.com", wrongOf(code));
        QCOMPARE(reply.status, 400u);
        QCOMPARE(QByteArray::fromStdString(text(reply, "error")), QByteArray::fromStdString(Accounts::wrongCode));
    }
    // The sixth try, with the right code, fails: the code is dead.
    const Reply sixth = f.verify("bob@example.com", code);
    QCOMPARE(sixth.status, 400u);
    QCOMPARE(QByteArray::fromStdString(text(sixth, "error")), QByteArray::fromStdString(Accounts::expiredCode));
    // A new code starts afresh.
    const std::string next = f.startCode("bob@example.com");
    QCOMPARE(f.verify("bob@example.com", next).status, 200u);
}

void TestStore::codesExpireAndAreReplaced()
{
    FIXTURE(f);
    const std::string code = f.startCode("cy@example.com");
    const Reply late = f.verify("cy@example.com", code, t0 + Accounts::codeLifetimeSeconds);
    QCOMPARE(late.status, 400u);
    QCOMPARE(QByteArray::fromStdString(text(late, "error")), QByteArray::fromStdString(Accounts::expiredCode));

    const std::string first = f.startCode("cy@example.com");
    std::string second = f.startCode("cy@example.com");
    while (second == first)
        second = f.startCode("cy@example.com");
    QCOMPARE(f.verify("cy@example.com", first).status, 400u);
    QCOMPARE(f.verify("cy@example.com", second, t0 + Accounts::codeLifetimeSeconds - 1).status, 200u);

    // A code never asked for is no way in either.
    QCOMPARE(f.verify("nobody@example.com", "123456").status, 400u);
    QVERIFY(!f.store->findUser("nobody@example.com")); // a check creates no account
}

void TestStore::rateLimitsPerAddressAndClient()
{
    FIXTURE(f);
    // Per address: five codes an hour, from any client.
    for (int i = 0; i < 5; ++i)
        QVERIFY(!f.startCode("dee@example.com", "10.0.1." + std::to_string(i)).empty());
    const Accounts::Start sixth =
        f.accounts.startLogin(*f.store, request(json::object{{"email", "Dee@example.com"}}), "10.0.2.1", t0 + 60);
    QCOMPARE(sixth.reply.status, 429u);
    QVERIFY(!text(sixth.reply, "error").empty());
    QVERIFY(!f.startCode("dee@example.com", "10.0.2.1", t0 - t0 % 3600 + 3600).empty()); // the next hour

    // Per client: thirty requests an hour, whatever the addresses.
    for (int i = 0; i < 30; ++i)
        QVERIFY(!f.startCode("u" + std::to_string(i) + "@example.com", "10.9.9.9").empty());
    QCOMPARE(f.accounts.startLogin(*f.store, request(json::object{{"email", "late@example.com"}}), "10.9.9.9", t0)
                 .reply.status,
             429u);

    // Code checks: twenty a minute per client, then none until the next minute.
    const int64_t minute = t0 - t0 % 60;
    for (int i = 0; i < 20; ++i)
        QCOMPARE(f.verify("x@example.com", "000000", minute, "10.7.7.7").status, 400u);
    const Reply blocked = f.verify("x@example.com", "000000", minute + 59, "10.7.7.7");
    QCOMPARE(blocked.status, 429u);
    QCOMPARE(f.verify("x@example.com", "000000", minute + 60, "10.7.7.7").status, 400u);
}

// Checks from many connections at once (as from several instances) still get five tries at most.
void TestStore::concurrentChecksGetNoExtraTries()
{
    FIXTURE(f);
    const std::string code = f.startCode("eve@example.com");
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<Store> store = openStore(f.database.location().toStdString());
            for (int i = 0; i < 5; ++i) {
                const Reply reply = f.accounts.verifyLogin(
                    *store, request(json::object{{"email", "eve@example.com"}, {"code", wrongOf(code)}}),
                    "10.3.3." + std::to_string(t), t0);
                if (text(reply, "error") == Accounts::wrongCode)
                    ++wrongAnswers;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(wrongAnswers.load(), Accounts::maxTries);
    QCOMPARE(f.verify("eve@example.com", code).status, 400u);
}

void TestStore::usageAddsAtomicallyPerMonth()
{
    FIXTURE(f);
    const int64_t user = f.store->userFor("fay@example.com", t0);
    f.store->createSession(Crypto::sha256Hex("fay-token"), user, t0);
    const Store::SessionUser fay{user, "fay@example.com"};

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            std::unique_ptr<Store> store = openStore(f.database.location().toStdString());
            for (int i = 0; i < 40; ++i)
                f.accounts.addUsage(*store, fay, R"({"sttSeconds":2.5})", t0);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // 6 × 40 × 2.5 s = 600 s = 10 minutes, none lost.
    QCOMPARE(body(f.accounts.me(*f.store, fay, t0)).at("minutesUsed").as_int64(), 10);
    QCOMPARE(body(f.accounts.me(*f.store, fay, t0)).at("minutesLimit").as_int64(), 600);
    QCOMPARE(body(f.accounts.addUsage(*f.store, fay, R"({"sttSeconds":59.9})", t0)).size(), size_t(0));
    QCOMPARE(body(f.accounts.me(*f.store, fay, t0)).at("minutesUsed").as_int64(), 10); // whole minutes only

    // A new calendar month (UTC) starts from nothing.
    QCOMPARE(body(f.accounts.me(*f.store, fay, t0 + 31 * 86400)).at("minutesUsed").as_int64(), 0);

    f.config.minutesLimit = 11;
    QVERIFY(!f.accounts.overLimit(*f.store, fay, t0));
    f.accounts.addUsage(*f.store, fay, R"({"sttSeconds":0.1})", t0);
    QVERIFY(f.accounts.overLimit(*f.store, fay, t0));
}

void TestStore::usageReportsAreChecked_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<uint>("status");
    QTest::newRow("fraction") << QByteArray(R"({"sttSeconds":12.5})") << 200u;
    QTest::newRow("integer") << QByteArray(R"({"sttSeconds":1})") << 200u;
    QTest::newRow("one hour") << QByteArray(R"({"sttSeconds":3600})") << 200u;
    QTest::newRow("over an hour") << QByteArray(R"({"sttSeconds":3600.5})") << 400u;
    QTest::newRow("zero") << QByteArray(R"({"sttSeconds":0})") << 400u;
    QTest::newRow("negative") << QByteArray(R"({"sttSeconds":-5})") << 400u;
    QTest::newRow("huge") << QByteArray(R"({"sttSeconds":1e400})") << 400u;
    QTest::newRow("text") << QByteArray(R"({"sttSeconds":"12"})") << 400u;
    QTest::newRow("missing") << QByteArray(R"({})") << 400u;
    QTest::newRow("not JSON") << QByteArray("12") << 400u;
}

void TestStore::usageReportsAreChecked()
{
    QFETCH(QByteArray, report);
    QFETCH(uint, status);
    Fixture f(Kind::SQLite);
    const Store::SessionUser user{f.store->userFor("gus@example.com", t0), "gus@example.com"};
    const Reply reply = f.accounts.addUsage(*f.store, user, report.toStdString(), t0);
    QCOMPARE(reply.status, status);
    if (status != 200)
        QCOMPARE(f.store->usage(user.userId, Accounts::month(t0)), 0.0);
}

void TestStore::sqlMetacharactersAreStoredVerbatim()
{
    FIXTURE(f);
    const std::string email = "o'brien\";drop table users;--%_\\x@example.com";
    const std::string tricky = "o'brien'--%_drop/table=users@example.com"; // every one of these is atext
    const std::string code = f.startCode(tricky);
    QVERIFY(!code.empty());
    const Reply signedIn = f.verify(tricky, code);
    QCOMPARE(signedIn.status, 200u);
    const auto user = f.accounts.authenticate(*f.store, "Bearer " + text(signedIn, "token"), t0);
    QVERIFY(user);
    QCOMPARE(QByteArray::fromStdString(text(f.accounts.me(*f.store, *user, t0), "email")),
             QByteArray::fromStdString(tricky));
    // The store itself takes any text as it is (the address rules sit above it).
    const int64_t id = f.store->userFor(email, t0);
    QCOMPARE(f.store->userFor(email, t0), id);
    QVERIFY(id != user->userId);
    QVERIFY(f.store->ping());
}

void TestStore::migrationKeepsData()
{
    FIXTURE(f);
    const int64_t id = f.store->userFor("hal@example.com", t0);
    f.store->addUsage(id, "2027-01", 30);
    std::unique_ptr<Store> again = openStore(f.database.location().toStdString());
    again->migrate();
    QCOMPARE(again->userFor("hal@example.com", t0), id);
    QCOMPARE(again->usage(id, "2027-01"), 30.0);
}

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
