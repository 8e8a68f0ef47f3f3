#include "support/HeadlessChromium.h"
#include "support/HttpProbe.h"
#include "support/LoopbackHttpServer.h"
#include "support/TovrinServerProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The phone's page in a real headless Chromium against the real tovrin-server on loopback, with
// the real desktop client asking (tovrin --test-answer): pairing from the link, the question and
// the answer as it streams, the state line, a server restart under the open page, and the page's
// markdown against the overlay's table of cases.
using Script = LoopbackHttpServer::Script;
using Headers = QList<QPair<QByteArray, QByteArray>>;

namespace {

const QString waiting = QStringLiteral("Waiting for a question…");
const QString answering = QStringLiteral("Answering…");
const QString lost = QStringLiteral("Connection lost, reconnecting…");

QByteArray delta(const QString &text)
{
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

QJsonArray table(const char *name)
{
    QFile file(QStringLiteral(TOVRIN_TEST_DATA "/answer-markdown.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(name)).toArray();
}

QString screenshots()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(dir);
    return dir;
}

QString literal(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
}

// The spans as the overlay's Span carries them: underline is left out, and runs that are then
// alike are one.
QJsonArray comparable(const QJsonArray &spans)
{
    QJsonArray out;
    for (const QJsonValue &value : spans) {
        QJsonObject span;
        const QJsonObject given = value.toObject();
        span["text"] = given.value("text").toString();
        for (const char *flag : {"strong", "emphasis", "strikethrough", "code"}) {
            if (given.value(flag).toBool())
                span[flag] = true;
        }
        if (!given.value("link").toString().isEmpty())
            span["link"] = given.value("link").toString();
        if (!out.isEmpty()) {
            QJsonObject last = out.last().toObject();
            QJsonObject lastFormat = last, format = span;
            lastFormat.remove("text");
            format.remove("text");
            if (lastFormat == format) {
                last["text"] = last.value("text").toString() + span.value("text").toString();
                out.replace(out.size() - 1, last);
                continue;
            }
        }
        out.append(span);
    }
    return out;
}

class Desktop {
public:
    // Runs `tovrin --test-answer question` against `server` signed in as `token`.
    void ask(const QUrl &server, const QByteArray &token, const QString &question)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        env.insert(QStringLiteral("TOVRIN_SERVER"), server.toString());
        env.insert(QStringLiteral("TOVRIN_TOKEN"), QString::fromUtf8(token));
        env.remove(QStringLiteral("TOVRIN_RESUME"));
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TOVRIN_BIN), {QStringLiteral("--test-answer"), question});
    }
    // Its exit status once it ended (-1 when it did not).
    int finish()
    {
        if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, 60000))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QTemporaryDir m_config;
    QProcess m_process;
};

} // namespace

class TestCompanionPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void pageShowsTheStreamingAnswerAndSurvivesARestart();
    void markdownMatchesTheOverlaysTable();

private:
    QString state() { return m_browser->evaluate("document.getElementById('state').textContent").toString(); }
    QString text(const char *id)
    {
        return m_browser->evaluate(QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString();
    }

    std::unique_ptr<HeadlessChromium> m_browser;
};

void TestCompanionPage::init()
{
    if (HeadlessChromium::binary().isEmpty())
        QSKIP("no chromium installed (scripts/install-deps.sh installs it)");
    m_browser = std::make_unique<HeadlessChromium>();
    QVERIFY(m_browser->start());
}

void TestCompanionPage::pageShowsTheStreamingAnswerAndSurvivesARestart()
{
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions",
                Script()
                    .head(200, {{"content-type", "text/event-stream"}})
                    .data(delta("I'd put **Redis** in front of the database"))
                    .delay(700)
                    .data(delta(" for the hot reads.\n\n- reads stay *fast*\n- "))
                    .delay(300)
                    .data(delta("one `SET` per write\n\n```\nSET user:42 \"Kim\"\nEXPIRE user:42 60\n```\n"))
                    .delay(300)
                    .data(delta("See [the docs](https://example.org/redis) and [not this](javascript:alert(1))."))
                    .line("data: [DONE]"));
    QTemporaryDir data;
    const QMap<QString, QString> environment{{"TOVRIN_SERVER_DEV", "1"},
                                             {"TOVRIN_SERVER_DB", data.filePath("tovrin.db")},
                                             {"TOVRIN_SERVER_THREADS", "2"},
                                             {"TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1"},
                                             {"TOVRIN_SERVER_LLM_MODEL", "test-model"}};
    auto server = std::make_unique<TovrinServerProcess>(QStringLiteral(TOVRIN_SERVER_BIN), QStringList{}, environment);
    QVERIFY(server->start());
    const QUrl base = server->url();
    const auto post = [&](const QString &path, const QJsonObject &body, const QByteArray &token = {}) {
        return HttpProbe::call("POST", QUrl(base.toString() + path), QJsonDocument(body).toJson(),
                               token.isEmpty() ? Headers{} : Headers{{"authorization", "Bearer " + token}});
    };
    const QString code = post("/auth/start", {{"email", "kim@example.com"}}).json().value("devCode").toString();
    const QByteArray token =
        post("/auth/verify", {{"email", "kim@example.com"}, {"code", code}}).json().value("token").toString().toUtf8();
    const QString secret = post("/companion/pair", {}, token).json().value("secret").toString();
    QCOMPARE(secret.size(), 32);

    // The phone scans the link.
    QVERIFY(m_browser->setPhoneViewport(390, 844));
    QVERIFY(m_browser->navigate(QUrl(base.toString() + "/companion#" + secret)));
    QTRY_COMPARE_WITH_TIMEOUT(state(), waiting, 10000);
    QCOMPARE(m_browser->evaluate("location.href").toString(), base.toString() + "/companion"); // secret dropped
    QCOMPARE(m_browser->evaluate("getComputedStyle(document.body).backgroundColor").toString(),
             QString("rgb(17, 20, 24)")); // dark by default
    m_browser->evaluate("window.sameVisit = 'yes'");

    Desktop desktop;
    desktop.ask(base, token, QStringLiteral("How would you speed up the profile page?"));
    QTRY_COMPARE_WITH_TIMEOUT(text("question"), QString("How would you speed up the profile page?"), 15000);
    // Mid-stream: the first piece is there, formatted, the rest is not yet.
    QTRY_VERIFY_WITH_TIMEOUT(text("answer").contains("Redis"), 10000);
    QCOMPARE(state(), answering);
    QVERIFY(!text("answer").contains("hot reads"));
    QCOMPARE(m_browser->evaluate("document.querySelector('#answer strong').textContent").toString(), QString("Redis"));
    QCOMPARE(desktop.finish(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(state(), waiting, 10000);

    const QString answer = text("answer");
    QVERIFY2(answer.contains("one SET per write"), qPrintable(answer));
    QCOMPARE(m_browser->evaluate("document.querySelectorAll('#answer li').length").toInt(), 2);
    QCOMPARE(m_browser->evaluate("document.querySelector('#answer em').textContent").toString(), QString("fast"));
    QCOMPARE(m_browser->evaluate("document.querySelector('#answer pre code').textContent").toString(),
             QString("SET user:42 \"Kim\"\nEXPIRE user:42 60"));
    // One link, the safe one; the javascript: one is only its text.
    QCOMPARE(m_browser->evaluate("[...document.querySelectorAll('a')].map(a => a.href).join(' ')").toString(),
             QString("https://example.org/redis"));
    QVERIFY(answer.contains("not this"));

    QVERIFY(m_browser->screenshot(screenshots() + "/companion-portrait.png"));
    QVERIFY(m_browser->setPhoneViewport(844, 390));
    QVERIFY(m_browser->screenshot(screenshots() + "/companion-landscape.png"));
    // The size control makes the text larger and remembers it.
    const double before = m_browser->evaluate("parseFloat(getComputedStyle(document.body).fontSize)").toDouble();
    m_browser->evaluate("document.getElementById('larger').click()");
    QVERIFY(m_browser->evaluate("parseFloat(getComputedStyle(document.body).fontSize)").toDouble() > before);
    QVERIFY(before >= 20); // large from the start
    m_browser->evaluate("document.getElementById('smaller').click()");

    // The server goes away and comes back on the same address: the open page reconnects.
    const quint16 port = server->port();
    QCOMPARE(server->stop(), 0);
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(state(), lost, 10000);
    QVERIFY(m_browser->screenshot(screenshots() + "/companion-reconnecting.png"));
    server = std::make_unique<TovrinServerProcess>(
        QStringLiteral(TOVRIN_SERVER_BIN), QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port)},
        environment);
    QVERIFY(server->start());
    QTRY_COMPARE_WITH_TIMEOUT(state(), waiting, 15000);
    QCOMPARE(m_browser->evaluate("window.sameVisit").toString(), QString("yes")); // never reloaded
    QVERIFY(text("answer").contains("one SET per write")); // the last answer is still there

    Desktop again;
    again.ask(base, token, QStringLiteral("And after the restart?"));
    QTRY_COMPARE_WITH_TIMEOUT(text("question"), QString("And after the restart?"), 15000);
    QCOMPARE(again.finish(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(text("answer").contains("hot reads"), 10000);
}

void TestCompanionPage::markdownMatchesTheOverlaysTable()
{
    LoopbackHttpServer model;
    QTemporaryDir data;
    TovrinServerProcess server(QStringLiteral(TOVRIN_SERVER_BIN), {},
                               {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", data.filePath("t.db")}});
    QVERIFY(server.start());
    QVERIFY(m_browser->navigate(QUrl(server.url().toString() + "/companion")));
    // Not paired: the page says so.
    QTRY_COMPARE_WITH_TIMEOUT(state().startsWith("This phone isn't paired"), true, 10000);

    const QJsonArray blocks = table("blocks");
    const QJsonArray lines = table("inline");
    const QJsonArray links = table("links");
    QVERIFY(!blocks.isEmpty() && !lines.isEmpty() && !links.isEmpty());
    for (const QJsonValue &item : blocks) {
        const QJsonObject row = item.toObject();
        const QJsonArray got = m_browser
                                   ->evaluate("TovrinMarkdown.blocks(" + literal(row.value("markdown")) +
                                              ").map(b => [b.kind, b.text])")
                                   .toArray();
        QVERIFY2(got == row.value("blocks").toArray(),
                 qPrintable(row.value("name").toString() + ": " + QJsonDocument(got).toJson(QJsonDocument::Compact)));
    }
    for (const QJsonValue &item : lines) {
        const QJsonObject row = item.toObject();
        const QJsonArray got =
            comparable(m_browser->evaluate("TovrinMarkdown.inline(" + literal(row.value("line")) + ")").toArray());
        QVERIFY2(got == row.value("spans").toArray(),
                 qPrintable(row.value("name").toString() + ": " + QJsonDocument(got).toJson(QJsonDocument::Compact)));
    }
    const QJsonArray streaming = table("streaming");
    QVERIFY(!streaming.isEmpty());
    for (const QJsonValue &item : streaming) {
        const QJsonObject row = item.toObject();
        const QString got =
            m_browser->evaluate("TovrinMarkdown.streaming(" + literal(row.value("markdown")) + ")").toString();
        QVERIFY2(got == row.value("shown").toString(), qPrintable(row.value("name").toString() + ": " + got));
    }
    for (const QJsonValue &item : links) {
        const QJsonObject row = item.toObject();
        const bool openable =
            m_browser->evaluate("TovrinMarkdown.isOpenable(" + literal(row.value("url")) + ")").toBool();
        QVERIFY2(openable == row.value("openable").toBool(), qPrintable(row.value("name").toString()));
        // Rendered, only an openable target becomes a link.
        const QString markdown = "[x](" + row.value("url").toString() + ")";
        const int anchors = m_browser
                                ->evaluate("(() => { const d = document.createElement('div'); TovrinMarkdown.render(" +
                                           literal(markdown) + ", d); return d.querySelectorAll('a').length; })()")
                                .toInt();
        QVERIFY2(anchors == (openable && !row.value("url").toString().isEmpty() ? 1 : 0),
                 qPrintable(row.value("name").toString()));
    }

    // Right-to-left questions and answer lines read from the right; a left-to-right line beside
    // them keeps its own direction.
    QVERIFY(m_browser->setPhoneViewport(390, 844));
    m_browser->evaluate(QStringLiteral("(() => { const q = document.getElementById('question'); q.hidden = false;"
                                       " q.textContent = 'ספר לי על פרויקט שאתה גאה בו';"
                                       " TovrinMarkdown.render(%1, document.getElementById('answer')); })()")
                            .arg(literal(QStringLiteral("أفضّل أن أبدأ **بقياس** الأداء.\n- أستخدم `perf` أولاً\n"
                                                        "- ثم أُصلح الأبطأ\n\nThen measure again."))));
    const auto direction = [&](const QString &selector) {
        return m_browser->evaluate("getComputedStyle(document.querySelector('" + selector + "')).direction").toString();
    };
    QCOMPARE(direction("#question"), QString("rtl"));
    QCOMPARE(direction("#answer p"), QString("rtl"));
    QCOMPARE(direction("#answer li"), QString("rtl"));
    QCOMPARE(direction("#answer p:last-of-type"), QString("ltr"));
    // A right-to-left list is indented on the right, where its bullets hang.
    QVERIFY(m_browser->evaluate("parseFloat(getComputedStyle(document.querySelector('#answer ul')).paddingRight)")
                .toDouble() > 10);
    QVERIFY(m_browser->screenshot(screenshots() + "/companion-right-to-left.png"));
}

QTEST_GUILESS_MAIN(TestCompanionPage)
#include "test_companion_page.moc"
