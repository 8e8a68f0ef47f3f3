#include "companion/CompanionHub.h"
#include "companion/CompanionWire.h"
#include "support/CompanionPhone.h"
#include "support/HttpProbe.h"
#include "support/LoopbackHttpServer.h"
#include "support/StoppedBackends.h"
#include "support/TestDatabase.h"
#include "support/TovrinServerProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <csignal>

// Answers mirrored to the user's phone: pairing secrets and companion sessions, the event
// stream and its resumption, limits, and two instances on one PostgreSQL. The real
// tovrin-server on loopback, a loopback answer model, plain sockets as the phones.
using Script = LoopbackHttpServer::Script;
using Headers = QList<QPair<QByteArray, QByteArray>>;
using Event = CompanionPhone::Event;

namespace {

QByteArray delta(const QString &text)
{
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

// A model that streams `pieces`, `gapMs` apart.
Script streaming(const QStringList &pieces, int gapMs = 20)
{
    Script script = Script().head(200, {{"content-type", "text/event-stream"}});
    for (const QString &piece : pieces)
        script.data(delta(piece)).delay(gapMs);
    return script.line("data: [DONE]");
}

QByteArray answerBody(const QString &question)
{
    return QJsonDocument(
               QJsonObject{{"question", question},
                           {"transcript", QJsonArray{QJsonObject{{"speaker", "interviewer"}, {"text", question}}}}})
        .toJson(QJsonDocument::Compact);
}

QStringList texts(const QList<Event> &events)
{
    QStringList out;
    for (const Event &event : events)
        out << QString::fromLatin1(event.name) + ":" + event.text;
    return out;
}

// What a page shows from `events`, the way the page reads them: the last question, the pieces
// after it appended, and the end's message.
QString pageText(const QList<Event> &events)
{
    QString question, answer, end;
    bool ended = false;
    for (const Event &event : events) {
        if (event.name == "question") {
            question = event.text;
            answer.clear();
            ended = false;
        } else if (event.name == "piece") {
            answer += event.text;
        } else if (event.name == "end") {
            end = event.text;
            ended = true;
        }
    }
    return "question:" + question + "|" + answer + (ended ? "|end:" + end : QString());
}

// One tovrin-server in development mode with the model at `model`.
struct Instance {
    Instance(const LoopbackHttpServer &model, const QString &database, const QMap<QString, QString> &extra = {})
        : process(QStringLiteral(TOVRIN_SERVER_BIN), {}, environment(model, database, extra))
    {
    }

    static QMap<QString, QString> environment(const LoopbackHttpServer &model, const QString &database,
                                              QMap<QString, QString> extra)
    {
        extra.insert({{"TOVRIN_SERVER_DEV", "1"},
                      {"TOVRIN_SERVER_DB", database},
                      {"TOVRIN_SERVER_THREADS", "2"},
                      {"TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1"},
                      {"TOVRIN_SERVER_LLM_MODEL", "test-model"},
                      {"TOVRIN_SERVER_LLM_TIMEOUT", "30"}});
        return extra;
    }

    QUrl url(const QString &path) const { return QUrl(process.url().toString() + path); }
    HttpProbe::Response post(const QString &path, const QByteArray &body, const QByteArray &token = {})
    {
        return HttpProbe::call("POST", url(path), body,
                               token.isEmpty() ? Headers{} : Headers{{"authorization", "Bearer " + token}});
    }
    QByteArray signIn(const QString &email)
    {
        const auto start = post("/auth/start", QJsonDocument(QJsonObject{{"email", email}}).toJson());
        const QString code = start.json().value("devCode").toString();
        return post("/auth/verify", QJsonDocument(QJsonObject{{"email", email}, {"code", code}}).toJson())
            .json()
            .value("token")
            .toString()
            .toUtf8();
    }
    QByteArray pairingSecret(const QByteArray &token)
    {
        return post("/companion/pair", {}, token).json().value("secret").toString().toLatin1();
    }
    // A phone of the signed-in `token`, paired and streaming.
    std::unique_ptr<CompanionPhone> phone(const QByteArray &token)
    {
        auto phone = std::make_unique<CompanionPhone>(process.port());
        if (phone->pair(pairingSecret(token)) != 200 || phone->open() != 200)
            return {};
        return phone;
    }
    // Asks for an answer the way the desktop does; the whole reply once it ended.
    HttpProbe::Response ask(const QByteArray &token, const QString &question)
    {
        return post("/answer", answerBody(question), token);
    }

    TovrinServerProcess process;
};

bool sqlite(const QString &file, const char *statement)
{
    sqlite3 *db = nullptr;
    const bool ok = sqlite3_open(file.toUtf8().constData(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, statement, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

} // namespace

class TestCompanion : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void wireJoinsWhatItCut_data();
    void wireJoinsWhatItCut();
    void wireDropsABatchWithAMissingPart();
    void inboxThatOverflowsCatchesUpFromTheHub_data();
    void inboxThatOverflowsCatchesUpFromTheHub();
    void answerIsCutWhenTheFeedIsFull();
    void replayJoinsPiecesUnderTheLastId_data();
    void replayJoinsPiecesUnderTheLastId();
    void pageIsServedWithItsPolicy();
    void pairingSecretIsSingleUseAndShortLived();
    void phoneFollowsItsUsersAnswersOnly();
    void streamResumesAfterLastEventId();
    void longAnswerOfTinyPiecesReplaysWhole();
    void signOutAndForgetEndPhones();
    void atMostThreePhonesPerUser();
    void phoneThatNeverReadsIsDropped();
    void phoneStreamsCountAgainstConnectionCaps_data();
    void phoneStreamsCountAgainstConnectionCaps();
    void answerCrossesInstancesOnPostgres();
    void feedOutlastsAHungDatabase();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCompanion::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestCompanion::wireJoinsWhatItCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("limit");
    QTest::newRow("one small event, one payload") << QStringLiteral("Hi") << 1 << 7800;
    QTest::newRow("many events, several payloads") << QStringLiteral("piece ") << 400 << 1000;
    // Three-byte characters: every cut must fall between characters.
    QTest::newRow("a long question in characters of three bytes") << QString(4000, QChar(0x20AC)) << 1 << 7800;
    QTest::newRow("line feeds, quotes, controls") << QStringLiteral("a\n\"b\"\t\u0001") << 3 << 64;
}

void TestCompanion::wireJoinsWhatItCut()
{
    QFETCH(QString, text);
    QFETCH(int, events);
    QFETCH(int, limit);
    std::vector<CompanionEvent> sent;
    for (int i = 0; i < events; ++i)
        sent.push_back({i == 0 ? CompanionEvent::Kind::Question : CompanionEvent::Kind::Piece, 7 + i % 2, "a1b2",
                        uint32_t(i), text.toStdString()});
    sent.push_back({CompanionEvent::Kind::Revoke, 9, {}, 0, {}});
    const std::vector<std::string> payloads = CompanionWire::encode(sent, "feed1", 42, size_t(limit));
    CompanionWire::Assembler assembler;
    std::optional<std::vector<CompanionEvent>> joined;
    for (size_t i = 0; i < payloads.size(); ++i) {
        QVERIFY2(payloads[i].size() <= size_t(limit), "a payload over the limit");
        QVERIFY(QString::fromStdString(payloads[i]).toStdString() == payloads[i]); // whole characters only
        // Another sender's batch in between does not disturb this one.
        QVERIFY(assembler.feed(CompanionWire::encode({{CompanionEvent::Kind::Revoke, 1, {}, 0, {}}}, "other", i)[0]));
        joined = assembler.feed(payloads[i]);
        QCOMPARE(joined.has_value(), i + 1 == payloads.size());
    }
    QVERIFY(joined);
    QVERIFY(*joined == sent);
}

void TestCompanion::wireDropsABatchWithAMissingPart()
{
    const std::vector<CompanionEvent> sent{{CompanionEvent::Kind::Piece, 1, "ab", 1, std::string(3000, 'x')}};
    const auto first = CompanionWire::encode(sent, "feed1", 1, 1000);
    const auto second = CompanionWire::encode(sent, "feed1", 2, 1000);
    QVERIFY(first.size() >= 3);
    CompanionWire::Assembler assembler;
    QVERIFY(!assembler.feed(first[0]));
    QVERIFY(!assembler.feed(first[2])); // the middle went missing: nothing is made up
    for (size_t i = 3; i < first.size(); ++i)
        QVERIFY(!assembler.feed(first[i]));
    std::optional<std::vector<CompanionEvent>> joined;
    for (const std::string &payload : second)
        joined = assembler.feed(payload);
    QVERIFY(joined && *joined == sent); // the next batch is whole again
    QVERIFY(!assembler.feed("not ours"));
    QVERIFY(!assembler.feed("feed1 x 0 1\n[]"));
}

namespace {

// The hub over a feed that hands events straight back, and refuses pieces while `full`.
struct LoopedHub {
    struct Feed : CompanionFeed {
        explicit Feed(Deliver deliver, bool &full) : deliver(std::move(deliver)), full(full) {}
        bool publish(CompanionEvent event) override
        {
            if (full && event.kind == CompanionEvent::Kind::Piece)
                return false;
            deliver({std::move(event)});
            return true;
        }
        Deliver deliver;
        bool &full;
    };
    bool full = false;
    CompanionHub hub{"ab", [this](CompanionFeed::Deliver deliver) { return std::make_unique<Feed>(deliver, full); }};
};

QStringList texts(const CompanionHub::Events &events)
{
    QStringList out;
    for (const auto &event : events)
        out << QString::fromStdString(event->text);
    return out;
}

} // namespace

void TestCompanion::inboxThatOverflowsCatchesUpFromTheHub_data()
{
    QTest::addColumn<int>("taken");      // pieces the stream took before its inbox overflowed
    QTest::addColumn<bool>("newAnswer"); // a new question came meanwhile
    QTest::newRow("behind within one answer") << 2 << false;
    QTest::newRow("nothing taken yet") << 0 << false;
    QTest::newRow("its answer replaced meanwhile") << 2 << true;
}

// A stream whose loop falls behind loses nothing and gets nothing twice: its inbox overflows,
// and it catches up from the hub's copy after the last event it sent, then goes on as before.
void TestCompanion::inboxThatOverflowsCatchesUpFromTheHub()
{
    QFETCH(int, taken);
    QFETCH(bool, newAnswer);
    LoopedHub looped;
    CompanionHub &hub = looped.hub;
    auto inbox = std::make_shared<CompanionInbox>(4);
    int wakes = 0;
    auto watch = hub.begin(7, "Q1");
    const CompanionHub::Subscription subscription = hub.subscribe(7, {}, inbox, [&] { ++wakes; });
    QCOMPARE(texts(subscription.missed), QStringList{"Q1"});
    QStringList seen = texts(subscription.missed);
    std::string last = subscription.missed.back()->id();

    for (int i = 0; i < taken; ++i)
        watch->piece("p" + std::to_string(i));
    CompanionInbox::Taken first = inbox->take();
    QVERIFY(!first.overflowed);
    QCOMPARE(int(first.events.size()), taken);
    seen << texts(first.events);
    if (!first.events.empty())
        last = first.events.back()->id();

    for (int i = taken; i < 10; ++i)
        watch->piece("p" + std::to_string(i));
    if (newAnswer) {
        watch->end({});
        watch = hub.begin(7, "Q2");
        watch->piece("r0");
    }
    const int wakesBefore = wakes;
    CompanionInbox::Taken second = inbox->take();
    QVERIFY(second.overflowed);
    QVERIFY(second.events.empty());
    const CompanionHub::Events caught = hub.catchUp(7, last, *inbox);
    seen << texts(caught);
    last = caught.back()->id();

    watch->piece("after");
    QCOMPARE(wakes, wakesBefore + 1); // woken again once caught up
    CompanionInbox::Taken third = inbox->take();
    QVERIFY(!third.overflowed);
    seen << texts(third.events);

    QStringList expected{"Q1"};
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("p%1").arg(i);
    if (newAnswer) // the old answer's rest is skipped; the new one comes whole
        expected = expected.mid(0, 1 + taken) + QStringList{"Q2", "r0"};
    expected << "after";
    QCOMPARE(seen, expected);
    hub.unsubscribe(7, subscription.id);
}

// When the feed has no room for a piece, the phone's copy of that answer ends there with a
// message, instead of going on with a piece missing.
void TestCompanion::answerIsCutWhenTheFeedIsFull()
{
    LoopedHub looped;
    auto inbox = std::make_shared<CompanionInbox>();
    const auto subscription = looped.hub.subscribe(7, {}, inbox, [] {});
    auto watch = looped.hub.begin(7, "Q");
    watch->piece("one ");
    looped.full = true;
    watch->piece("two ");
    looped.full = false;
    watch->piece("three");
    watch->end({});
    const CompanionInbox::Taken taken = inbox->take();
    QCOMPARE(texts(taken.events), (QStringList{"Q", "one ", QString::fromStdString(CompanionHub::tooBusy)}));
    QCOMPARE(taken.events.back()->kind, CompanionEvent::Kind::End);
    looped.hub.unsubscribe(7, subscription.id);
}

namespace {

// Server-sent events as a page reads them.
QList<Event> parseEvents(const std::string &stream)
{
    QList<Event> events;
    for (const QByteArray &block : QByteArray::fromStdString(stream).split('\n')) {
        if (block.startsWith("id: ")) {
            events.append({block.mid(4), {}, {}, {}});
        } else if (block.startsWith("event: ") && !events.isEmpty()) {
            events.last().name = block.mid(7);
        } else if (block.startsWith("data: ") && !events.isEmpty()) {
            events.last().data = block.mid(6);
            events.last().text = QJsonDocument::fromJson(events.last().data).object().value("text").toString();
        }
    }
    return events;
}

} // namespace

void TestCompanion::replayJoinsPiecesUnderTheLastId_data()
{
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<bool>("whole"); // question and end too, or the middle of an answer (a resume)
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("sent"); // events in the replay
    QTest::newRow("a whole answer of tiny pieces") << QStringList{"a", "b", "c", "d"} << true << 65536 << 3;
    QTest::newRow("the rest of an answer") << QStringList{"x", "y"} << false << 65536 << 1;
    QTest::newRow("longer than a chunk: cut between pieces")
        << QStringList{"12345", "6789", "0", "abc\n", "\"q\""} << true << 8 << 4;
    QTest::newRow("a question and its end, no piece") << QStringList{} << true << 65536 << 2;
    QTest::newRow("nothing missed") << QStringList{} << false << 65536 << 0;
}

// A page shows from the joined replay what it would from the pieces one by one, and every id
// in it names the piece its text so far ends with, so resuming from any of them is exact.
void TestCompanion::replayJoinsPiecesUnderTheLastId()
{
    QFETCH(QStringList, pieces);
    QFETCH(bool, whole);
    QFETCH(int, chunk);
    QFETCH(int, sent);
    const uint32_t first = whole ? 1 : 5;
    CompanionHub::Events events;
    QList<Event> original;
    const auto add = [&](CompanionEvent::Kind kind, uint32_t seq, const QString &text) {
        auto event = std::make_shared<const CompanionEvent>(CompanionEvent{kind, 7, "ab1", seq, text.toStdString()});
        events.push_back(event);
        original.append(parseEvents(event->sse()));
    };
    if (whole)
        add(CompanionEvent::Kind::Question, 0, "Why?");
    for (int i = 0; i < pieces.size(); ++i)
        add(CompanionEvent::Kind::Piece, first + uint32_t(i), pieces[i]);
    if (whole)
        add(CompanionEvent::Kind::End, first + uint32_t(pieces.size()), {});

    const QList<Event> replayed = parseEvents(CompanionEvent::replay(events, size_t(chunk)));
    QCOMPARE(replayed.size(), sent);
    QCOMPARE(pageText(replayed), pageText(original));
    if (!original.isEmpty())
        QCOMPARE(replayed.last().id, original.last().id);
    QString sofar;
    for (const Event &event : replayed) {
        if (event.name != "piece")
            continue;
        sofar += event.text;
        const auto position = CompanionEvent::parseId(event.id.toStdString());
        QVERIFY(position && position->seq >= first);
        QCOMPARE(sofar, pieces.mid(0, int(position->seq - first) + 1).join(""));
    }
}

void TestCompanion::pageIsServedWithItsPolicy()
{
    LoopbackHttpServer model;
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const auto page = HttpProbe::call("GET", server.url("/companion"));
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("content-type").startsWith("text/html"));
    const QByteArray policy = page.header("content-security-policy");
    QVERIFY(policy.contains("default-src 'none'"));
    QVERIFY(policy.contains("script-src 'self'"));
    QVERIFY(!policy.contains("unsafe"));
    QCOMPARE(page.header("referrer-policy"), QByteArray("no-referrer"));
    for (const char *asset : {"/companion/companion.js", "/companion/companion.css"}) {
        const auto response = HttpProbe::call("GET", server.url(asset));
        QCOMPARE(response.status, 200);
        QVERIFY(!response.body.contains("http://") && !response.body.contains("https://"));
        QCOMPARE(response.header("content-security-policy"), policy);
    }
    QVERIFY(!page.body.contains("http://") && !page.body.contains("https://")); // nothing from elsewhere
    QCOMPARE(HttpProbe::call("GET", server.url("/companion/other.js")).status, 404);
    QCOMPARE(HttpProbe::call("POST", server.url("/companion")).status, 405);
}

void TestCompanion::pairingSecretIsSingleUseAndShortLived()
{
    LoopbackHttpServer model;
    const QString file = m_dir->filePath("t.db");
    Instance server(model, file);
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");

    QCOMPARE(server.post("/companion/pair", {}).status, 401); // signed-in desktops only
    const auto paired = server.post("/companion/pair", {}, token);
    QCOMPARE(paired.status, 200);
    const QByteArray secret = paired.json().value("secret").toString().toLatin1();
    QCOMPARE(secret.size(), 32); // 128 bits, hexadecimal
    QCOMPARE(paired.json().value("expiresIn").toInt(), 600);
    QVERIFY(secret != server.pairingSecret(token));

    CompanionPhone phone(server.process.port());
    QCOMPARE(phone.open(), 401); // no cookie yet
    QCOMPARE(phone.pair(secret), 200);
    QVERIFY(!phone.cookie().isEmpty());
    QCOMPARE(phone.open(), 200);
    CompanionPhone second(server.process.port());
    QCOMPARE(second.pair(secret), 410);                             // used
    QCOMPARE(second.pair("0123456789abcdef0123456789abcdef"), 410); // never made
    QCOMPARE(second.pair("not hex"), 400);
    // The desktop's own token is no companion cookie.
    second.setCookie("tovrin_companion=" + token);
    QCOMPARE(second.open(), 401);

    // Neither secret nor cookie is stored as given.
    QFile database(file);
    QVERIFY(database.open(QIODevice::ReadOnly));
    const QByteArray bytes = database.readAll();
    QFile wal(file + "-wal");
    const QByteArray walBytes = wal.open(QIODevice::ReadOnly) ? wal.readAll() : QByteArray();
    const QByteArray cookieToken = phone.cookie().mid(phone.cookie().indexOf('=') + 1);
    QVERIFY(!bytes.contains(secret) && !walBytes.contains(secret));
    QVERIFY(!bytes.contains(cookieToken) && !walBytes.contains(cookieToken));
    QVERIFY(!server.process.output().contains(secret));

    // Expired: a secret older than ten minutes, and a session older than twelve hours.
    const QByteArray late = server.pairingSecret(token);
    QVERIFY(sqlite(file, "UPDATE companion_pairings SET expires_at = 1"));
    QCOMPARE(second.pair(late), 410);
    QVERIFY(sqlite(file, "UPDATE companion_sessions SET expires_at = 1"));
    QCOMPARE(phone.open(), 401);
}

void TestCompanion::phoneFollowsItsUsersAnswersOnly()
{
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions", streaming({"Use ", "**Redis**", " here."}));
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray ann = server.signIn("ann@example.com");
    const QByteArray bo = server.signIn("bo@example.com");
    auto annPhone = server.phone(ann);
    auto boPhone = server.phone(bo);
    QVERIFY(annPhone && boPhone);
    QTRY_COMPARE(annPhone->events("ready").size(), 1);

    QCOMPARE(server.ask(ann, "Why Redis?").status, 200);
    const QStringList expected{"question:Why Redis?", "piece:Use ", "piece:**Redis**", "piece: here.", "end:"};
    QTRY_COMPARE(texts(annPhone->events()).mid(1), expected);
    const QList<Event> events = annPhone->events();
    QCOMPARE(events.at(1).id.split('.').at(1), QByteArray("0"));
    QCOMPARE(events.last().id.split('.').at(1), QByteArray("4"));
    QTest::qWait(200);
    QCOMPARE(texts(boPhone->events()), QStringList{"ready:"}); // another user's answer never shows

    // A failed answer ends with the server's message (the model's own text stays in the log).
    model.clearRoutes();
    model.route("POST", "/v1/chat/completions", Script::json(500, R"({"error":{"message":"overloaded"}})"));
    QCOMPARE(server.ask(bo, "Again?").status, 502);
    QTRY_COMPARE(boPhone->events("end").size(), 1);
    QVERIFY(boPhone->events("end").first().text.contains("The answer service failed."));
    QCOMPARE(texts(annPhone->events()).size(), 6);
}

void TestCompanion::streamResumesAfterLastEventId()
{
    LoopbackHttpServer model;
    QStringList pieces;
    for (int i = 0; i < 8; ++i)
        pieces << QStringLiteral("p%1 ").arg(i);
    model.route("POST", "/v1/chat/completions", streaming(pieces, 150));
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    auto phone = server.phone(token);
    QVERIFY(phone);

    QTcpSocket desktop; // asks without waiting, so the phone can drop out midway
    desktop.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(desktop.waitForConnected());
    const QByteArray body = answerBody("Tell me more");
    desktop.write("POST /answer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                  token + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QTRY_VERIFY_WITH_TIMEOUT(phone->events("piece").size() >= 2, 10000);
    const QByteArray last = phone->events().last().id;
    QList<Event> seen = phone->events().mid(1);
    phone->close();
    QTest::qWait(400); // pieces go by meanwhile

    QCOMPARE(phone->open(last), 200);
    QTRY_VERIFY_WITH_TIMEOUT(!phone->events("end").isEmpty(), 10000);
    for (const Event &event : phone->events()) {
        if (event.name != "ready")
            seen << event;
    }
    // Every piece once, in order: what was missed comes with its pieces joined.
    QCOMPARE(pageText(seen), "question:Tell me more|" + pieces.join("") + "|end:");

    // A page that knows nothing (or an answer the server no longer has) gets the latest whole.
    QCOMPARE(phone->open("ffff.3"), 200);
    QTRY_VERIFY(!phone->events("end").isEmpty());
    QCOMPARE(pageText(phone->events()), "question:Tell me more|" + pieces.join("") + "|end:");
}

// A page that connects after an answer near the mirrored answer's cap of 1 MiB, made of tiny
// pieces, gets it whole in a few events and stays connected, from any point it names.
void TestCompanion::longAnswerOfTinyPiecesReplaysWhole()
{
    // 14 bytes a piece, a quote and a line feed among them (both escaped in the stream).
    constexpr int count = 70000;
    QString text;
    Script script = Script().head(200, {{"content-type", "text/event-stream"}});
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        const QString piece = QStringLiteral("\"%1\" words\n").arg(i, 5, 10, QLatin1Char('0'));
        text += piece;
        lines += "data: " + delta(piece) + "\n";
        if (i % 500 == 499 || i + 1 == count) { // paced, so the desktop reads along
            script.body(lines).delay(5);
            lines.clear();
        }
    }
    script.line("data: [DONE]");
    QVERIFY(text.toUtf8().size() < int(CompanionHub::maxAnswerBytes));
    LoopbackHttpServer model(LoopbackHttpServer::Threading::OwnThread);
    model.route("POST", "/v1/chat/completions", script);
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    const auto asked = server.ask(token, "Long?");
    QCOMPARE(asked.status, 200);
    QVERIFY(asked.body.contains(R"(\"69999\" words)")); // the desktop got all of it

    CompanionPhone phone(server.process.port());
    QCOMPARE(phone.pair(server.pairingSecret(token)), 200);
    const QString whole = "question:Long?|" + text + "|end:";
    struct From {
        const char *name;
        int event; // of the first replay, whose id the page sends back; -1: none
    };
    QList<Event> first;
    for (const From from : {From{"nothing", -1}, From{"the question", 0}, From{"a piece", 2}}) {
        QByteArray last;
        QString expected = whole;
        if (from.event >= 0) {
            last = first.at(from.event).id;
            expected = pageText(first.mid(from.event + 1)); // the rest of the answer, no question
        }
        QCOMPARE(phone.open(last), 200);
        QTRY_VERIFY2_WITH_TIMEOUT(!phone.events("ready").isEmpty() || phone.closed(), from.name, 20000);
        QVERIFY2(!phone.closed(), from.name);
        const QList<Event> events = phone.events();
        QVERIFY2(events.size() < 40, from.name); // not one event per piece
        QCOMPARE(pageText(events), expected);
        if (from.event < 0)
            first = events;
    }
    QVERIFY(first.size() > 4); // the ids tried above were all of the answer
}

void TestCompanion::signOutAndForgetEndPhones()
{
    LoopbackHttpServer model;
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray laptop = server.signIn("ann@example.com");
    const QByteArray desk = server.signIn("ann@example.com");
    auto first = server.phone(laptop);
    auto second = server.phone(desk);
    QVERIFY(first && second);

    // Signing out on one computer ends the phone it paired, at once; the other stays.
    QCOMPARE(server.post("/auth/signout", {}, laptop).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(first->closed(), 5000);
    QCOMPARE(first->open(), 401);
    QTest::qWait(200);
    QVERIFY(!second->closed());

    auto third = server.phone(desk);
    QVERIFY(third);
    const QByteArray unused = server.pairingSecret(desk);
    QCOMPARE(server.post("/companion/forget", {}, laptop).status, 401);
    QCOMPARE(server.post("/companion/forget", {}, desk).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(second->closed() && third->closed(), 5000);
    QCOMPARE(second->open(), 401);
    QCOMPARE(third->open(), 401);
    CompanionPhone late(server.process.port());
    QCOMPARE(late.pair(unused), 410); // open pairings are forgotten too
}

void TestCompanion::atMostThreePhonesPerUser()
{
    LoopbackHttpServer model;
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    std::vector<std::unique_ptr<CompanionPhone>> phones;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(server.phone(token));
        QVERIFY(phones.back());
        QTest::qWait(1100); // distinct pairing times, so "oldest" is plain
    }
    // A fourth pairing displaces the oldest phone, whose stream ends.
    phones.push_back(server.phone(token));
    QVERIFY(phones.back());
    QTRY_VERIFY_WITH_TIMEOUT(phones[0]->closed(), 5000);
    QCOMPARE(phones[0]->open(), 401);
    for (int i = 1; i < 4; ++i)
        QVERIFY2(!phones[size_t(i)]->closed(), qPrintable(QString::number(i)));
}

void TestCompanion::phoneThatNeverReadsIsDropped()
{
    // Near a megabyte per answer; the kernel's buffers take some of it, the rest piles up.
    Script script = Script().head(200, {{"content-type", "text/event-stream"}});
    const QString big(16 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 60; ++i)
        script.data(delta(big));
    script.line("data: [DONE]");
    LoopbackHttpServer model(LoopbackHttpServer::Threading::OwnThread);
    model.route("POST", "/v1/chat/completions", script);
    Instance server(model, m_dir->filePath("t.db"));
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    CompanionPhone slow(server.process.port());
    QCOMPARE(slow.pair(server.pairingSecret(token)), 200);
    QCOMPARE(slow.open({}, 4096), 200);
    auto reader = server.phone(token);
    QVERIFY(reader);

    constexpr int answers = 10; // more than the kernel's buffers and the cap of unsent output
    for (int i = 0; i < answers; ++i)
        QCOMPARE(server.ask(token, QStringLiteral("Question %1").arg(i)).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(reader->events("end").size(), answers, 20000);
    // The reading phone got every answer. The slow one, read only now, was let go on the way:
    // its stream ends before the last answer.
    slow.readFreely();
    QTRY_VERIFY_WITH_TIMEOUT(slow.closed(), 20000);
    QVERIFY(slow.events("end").size() < answers);
    QCOMPARE(HttpProbe::call("GET", server.url("/healthz")).status, 200);
}

void TestCompanion::phoneStreamsCountAgainstConnectionCaps_data()
{
    QTest::addColumn<QString>("cap");
    QTest::newRow("in total") << QStringLiteral("TOVRIN_SERVER_MAX_CONNECTIONS");
    QTest::newRow("per client address") << QStringLiteral("TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT");
}

// An open event stream holds its place under the caps like any other connection, for as long as
// it is open, and gives it back when it ends.
void TestCompanion::phoneStreamsCountAgainstConnectionCaps()
{
    QFETCH(QString, cap);
    LoopbackHttpServer model;
    Instance server(model, m_dir->filePath("t.db"), {{cap, "3"}});
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    std::vector<std::unique_ptr<CompanionPhone>> phones;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(std::make_unique<CompanionPhone>(server.process.port()));
        QCOMPARE(phones.back()->pair(server.pairingSecret(token)), 200);
    }
    // A connection's place frees a moment after the client sees it closed, so a step that opens
    // a connection is retried until placed; each try opens one (QTRY would try again after
    // success, which takes a place once more).
    const auto eventually = [](const std::function<bool()> &attempt) {
        QDeadlineTimer deadline(10000);
        while (!attempt()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    };
    for (auto &phone : phones) // the pairing requests' connections may still be closing
        QVERIFY(eventually([&] { return phone->open() == 200; }));

    const QByteArray health = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool closed = false;
    QCOMPARE(HttpProbe::raw(server.process.port(), health, 5000, &closed), QByteArray());
    QVERIFY(closed); // refused at once: the three streams fill the cap
    CompanionPhone fourth(server.process.port());
    fourth.setCookie(phones.front()->cookie());
    QCOMPARE(fourth.open(), 0);
    for (auto &phone : phones)
        QVERIFY(!phone->closed());

    phones.front()->close();
    QByteArray answer;
    QVERIFY2(
        eventually([&] { return (answer = HttpProbe::raw(server.process.port(), health)).startsWith("HTTP/1.1 200"); }),
        (answer + "\n--- server:\n" + server.process.output().right(3000)).constData());
}

void TestCompanion::answerCrossesInstancesOnPostgres()
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL))
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    QVERIFY(database.isValid());
    // A question longer than one notification can carry, in characters of several bytes.
    const QString question = QString(3000, QChar(0x20AC)) + QStringLiteral(" — why?");
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions", streaming({"One", " and ", "two."}));
    Instance one(model, database.location());
    Instance two(model, database.location());
    QVERIFY(one.process.start());
    QVERIFY(two.process.start());
    const QByteArray token = one.signIn("ann@example.com");
    auto phone = two.phone(token); // paired and connected on the other instance
    QVERIFY(phone);
    QTRY_COMPARE(phone->events("ready").size(), 1);

    QCOMPARE(one.ask(token, question).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(texts(phone->events()).mid(1),
                              (QStringList{"question:" + question, "piece:One", "piece: and ", "piece:two.", "end:"}),
                              10000);

    // The database drops every connection (as in a restart): both feeds connect again, and the
    // next answer crosses once more, whole.
    const QString name = QUrl(database.location()).path().mid(1);
    QCOMPARE(QProcess::execute("psql", {"-q", "-o", "/dev/null", "-d", qEnvironmentVariable("TOVRIN_TEST_PG_URL"), "-c",
                                        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                       "WHERE datname = '%1' AND pid <> pg_backend_pid()")
                                            .arg(name)}),
             0);
    const QStringList again{"piece:One", "piece: and ", "piece:two.", "end:"};
    QDeadlineTimer deadline(15000);
    int asked = 0;
    for (bool crossed = false; !crossed && !deadline.hasExpired();) {
        const QString question = QStringLiteral("After the restart %1?").arg(++asked);
        // The first tries may meet connections the servers have not yet found dropped.
        if (one.ask(token, question).status != 200)
            continue;
        QTest::qWait(500);
        const QStringList seen = texts(phone->events());
        crossed = seen.mid(seen.size() - 5) == QStringList{"question:" + question} + again;
    }
    QVERIFY2(!deadline.hasExpired(),
             qPrintable(texts(phone->events()).join(" | ") + "\n" + one.process.output().right(2000) + "\n" +
                        two.process.output().right(2000)));

    // Signing out through the first instance ends the phone on the second.
    QCOMPARE(one.post("/auth/signout", {}, token).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(phone->closed(), 5000);
}

namespace {

// The pids of the backends serving `database`'s companion feed connections of `role`.
QList<pid_t> feedBackends(const QString &database, const QString &role)
{
    return backendsOf(database, "tovrin-server feed " + role);
}

// The server's JSON log lines of `event`.
QList<QJsonObject> logged(const QByteArray &output, const QString &event)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : output.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.value("event").toString() == event)
            lines << object;
    }
    return lines;
}

} // namespace

// A feed connection whose database backend stops answering (SIGSTOP) is given up after the
// database time-out and replaced, which the JSON log tells, never with the URL's password; the
// next answer reaches the phone; and SIGTERM ends the server while its feed connections hang.
void TestCompanion::feedOutlastsAHungDatabase()
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL))
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    QVERIFY(database.isValid());
    const QString name = QUrl(database.location()).path().mid(1);
    const QByteArray password = "feed-pw-5d1c9a";
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions", streaming({"One", " and ", "two."}));
    Instance server(model, database.location() + "&password=" + password, {{"TOVRIN_SERVER_DB_TIMEOUT", "2s"}});
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("ann@example.com");
    auto phone = server.phone(token);
    QVERIFY(phone);
    const auto shows = [&](const QString &question) {
        return pageText(phone->events()) == "question:" + question + "|One and two.|end:";
    };
    QCOMPARE(server.ask(token, "First?").status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(shows("First?"), 10000);

    StoppedBackends stopped;
    QVERIFY(stopped.stop(feedBackends(name, "sender")));
    QCOMPARE(server.ask(token, "While it hangs?").status, 200); // the desktop's answer never waits
    QTRY_VERIFY_WITH_TIMEOUT(!logged(server.process.output(), "companion feed reconnected").isEmpty(), 15000);
    const QList<QJsonObject> lost = logged(server.process.output(), "companion feed disconnected");
    QCOMPARE(lost.size(), 1);
    QCOMPARE(lost[0].value("level").toString(), QString("warn"));
    QCOMPARE(lost[0].value("connection").toString(), QString("sender"));
    QVERIFY(lost[0].value("detail").toString().contains("time-out"));
    QVERIFY(!lost[0].value("time").toString().isEmpty());
    const QJsonObject back = logged(server.process.output(), "companion feed reconnected").first();
    QCOMPARE(back.value("level").toString(), QString("info"));
    QCOMPARE(back.value("connection").toString(), QString("sender"));
    QCOMPARE(server.ask(token, "After?").status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(shows("After?"), 10000);

    // Both connections hang, with a statement on its way: stopping takes one time-out at most.
    QVERIFY(stopped.stop(feedBackends(name, "sender") + feedBackends(name, "listener")));
    QCOMPARE(server.ask(token, "At the stop?").status, 200);
    QCOMPARE(::kill(pid_t(server.process.processId()), SIGTERM), 0);
    QCOMPARE(server.process.waitForExit(12000), 0);
    const QByteArray output = server.process.output();
    QCOMPARE(logged(output, "companion feed disconnected").size(), 2); // it did meet the hung one
    QCOMPARE(logged(output, "stop").size(), 1);
    QVERIFY(!output.contains(password));
    for (const QByteArray &line : output.split('\n')) // every line about the feed is JSON
        QVERIFY2(!line.contains("companion feed") || line.startsWith('{'), line.constData());
}

QTEST_GUILESS_MAIN(TestCompanion)
#include "test_companion.moc"
