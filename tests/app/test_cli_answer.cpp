#include "backend/BackendClient.h"
#include "support/LoopbackHttpServer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using Script = LoopbackHttpServer::Script;

Q_DECLARE_METATYPE(Script)

namespace {

struct Outcome {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QByteArray textEvent(const QByteArray &text)
{
    return R"({"type":"text","text":")" + text + R"("})";
}

} // namespace

// The answer test mode of the real executable against a loopback server.
class CliAnswerTest : public QObject {
    Q_OBJECT

    LoopbackHttpServer server;
    QTemporaryDir config; // the child's XDG_CONFIG_HOME, so its settings are ours to write
    qsizetype seen = 0;

    QList<LoopbackHttpServer::Request> newAnswers() const { return server.requests().mid(seen); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TOVRIN_SERVER"), server.url().toString());
        env.insert(QStringLiteral("TOVRIN_TOKEN"), QStringLiteral("cli-token"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.remove(QStringLiteral("TOVRIN_RESUME"));
        // No display and no platform chosen: a windowed start ends at once, saying so.
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(variable));
        return env;
    }

    // Runs the executable to its end while this thread keeps serving the loopback server.
    Outcome run(const QStringList &arguments, const QProcessEnvironment &env)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TOVRIN_BIN), arguments);
        Outcome outcome;
        [&] {
            QVERIFY(process.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        }();
        outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput();
        outcome.err = process.readAllStandardError();
        return outcome;
    }

    Outcome run(const QStringList &arguments) { return run(arguments, environment()); }

    void writeSettings(const QVariantMap &values)
    {
        QSettings settings(config.filePath(QStringLiteral("Tovrin/Tovrin.conf")), QSettings::IniFormat);
        settings.clear();
        for (auto it = values.begin(); it != values.end(); ++it)
            settings.setValue(it.key(), it.value());
    }

    static void verifyTimingLine(const QByteArray &out, const QByteArray &answer, const QString &firstText = {})
    {
        QVERIFY2(out.startsWith(answer + "\n\n[first text after "), out.constData());
        static const QRegularExpression line(
            QStringLiteral("\\n\\n\\[first text after (\\d+\\.\\d\\d)s, done after (\\d+\\.\\d\\d)s\\]\\n$"));
        const auto match = line.match(QString::fromUtf8(out.mid(answer.size())));
        QVERIFY2(match.hasMatch() && match.capturedStart() == 0, out.constData());
        if (!firstText.isEmpty())
            QCOMPARE(match.captured(1), firstText);
        QVERIFY(match.captured(1).toDouble() <= match.captured(2).toDouble());
    }

private Q_SLOTS:
    void init()
    {
        server.clearRoutes();
        writeSettings({});
        seen = server.requests().size();
    }

    void onlyTheExactFlagsWithAnArgumentStartATestMode_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("testMode");
        QTest::newRow("flag and question") << QStringList{"--test-answer", "Why Qt?"} << true;
        QTest::newRow("further argument ignored") << QStringList{"--test-answer", "Why Qt?", "--verbose"} << true;
        QTest::newRow("flag alone") << QStringList{"--test-answer"} << false;
        QTest::newRow("other case") << QStringList{"--TEST-ANSWER", "Why Qt?"} << false;
        QTest::newRow("flag not first") << QStringList{"Why Qt?", "--test-answer"} << false;
        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("speech flag alone") << QStringList{"--test-stt"} << false;
    }

    void onlyTheExactFlagsWithAnArgumentStartATestMode()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, testMode);
        server.route("POST", "/answer", Script().head(200).data(textEvent("ok")));

        const Outcome outcome = run(arguments);
        if (testMode) {
            QCOMPARE(outcome.exitCode, 0);
            QCOMPARE(newAnswers().size(), 1);
            QCOMPARE(newAnswers()[0].json().value("question").toString(), QStringLiteral("Why Qt?"));
            verifyTimingLine(outcome.out, "ok");
        } else {
            // The windowed application starts instead; with no display it says so and ends.
            QCOMPARE(outcome.exitCode, 1);
            QVERIFY2(outcome.err.contains("no display found"), outcome.err.constData());
            QVERIFY(newAnswers().isEmpty());
        }
    }

    // With every category at debug the log shows the exchange, never the token, question or answer.
    void logsCarryNoSecretsOrText()
    {
        server.route("POST", "/answer",
                     Script()
                         .head(200, {{"content-type", "text/event-stream"}})
                         .data(textEvent("Mention the ownership rule"))
                         .data(R"({"type":"done"})"));
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tovrin.*=true"));
        const Outcome outcome = run({"--test-answer", "How do you manage resources?"}, env);
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(outcome.err.contains("tovrin.backend: answer stream ended: status 200"), outcome.err.constData());
        for (const char *secret : {"cli-token", "manage resources", "ownership rule"})
            QVERIFY2(!outcome.err.contains(secret), secret);
    }

    void printsPiecesAsTheyArriveThenTheTiming()
    {
        server.route("POST", "/answer",
                     Script()
                         .head(200, {{"content-type", "text/event-stream"}})
                         .data(textEvent("Use "))
                         .delay(30)
                         .data(textEvent("RAII"))
                         .data(R"({"type":"done"})")
                         .data(textEvent(".\\nReally.")));
        const Outcome outcome = run({"--test-answer", "How do you manage resources?"});
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.err, QByteArray());
        verifyTimingLine(outcome.out, "Use RAII.\nReally.");

        const QJsonObject body = newAnswers()[0].json();
        QCOMPARE(body.value("question").toString(), QStringLiteral("How do you manage resources?"));
        QVERIFY(body.value("transcript").isArray() && body.value("transcript").toArray().isEmpty());
        QCOMPARE(newAnswers()[0].header("authorization"), QByteArray("Bearer cli-token"));
    }

    void withoutAnyPieceFirstTextIsZero()
    {
        server.route("POST", "/answer", Script().head(200).data(R"({"type":"done"})"));
        const Outcome outcome = run({"--test-answer", "q"});
        QCOMPARE(outcome.exitCode, 0);
        verifyTimingLine(outcome.out, "", QStringLiteral("0.00"));
    }

    void resumeComesFromTheFileWhenReadable_data()
    {
        QTest::addColumn<bool>("fileReadable");
        QTest::addColumn<QString>("resume");
        QTest::newRow("readable file") << true << QStringLiteral("From the file: 10 years, ünïcode.\n");
        QTest::newRow("missing file") << false << QStringLiteral("Stored resume.");
    }

    void resumeComesFromTheFileWhenReadable()
    {
        QFETCH(bool, fileReadable);
        QFETCH(QString, resume);
        writeSettings(
            {{"resume", "Stored resume."}, {"jobDescription", "Backend role."}, {"extraInstructions", "Be short."}});
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("resume.txt"));
        if (fileReadable) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(resume.toUtf8());
        }
        server.route("POST", "/answer", Script().head(200).data(textEvent("ok")));

        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("TOVRIN_RESUME"), path);
        QCOMPARE(run({"--test-answer", "q"}, env).exitCode, 0);
        const QJsonObject body = newAnswers()[0].json();
        QCOMPARE(body.value("resume").toString(), resume);
        QCOMPARE(body.value("jobDescription").toString(), QStringLiteral("Backend role."));
        QCOMPARE(body.value("extraInstructions").toString(), QStringLiteral("Be short."));
    }

    // What TOVRIN_RESUME names is read only when it is a regular file, and only up to a size a
    // resume can have: neither a FIFO without a writer nor an endless device may hold up the run.
    void resumeFileMustBeARegularFileOfAResumesSize_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("FIFO without a writer") << "fifo" << 0 << QByteArray();
        QTest::newRow("endless device") << "/dev/zero" << 0 << QByteArray();
        QTest::newRow("directory") << "directory" << 0 << QByteArray();
        QTest::newRow("4 MB") << "4" << 0 << QByteArray();
        QTest::newRow("4 MB and a byte") << "4+" << 1 << QByteArray("is larger than 4 MB.\n");
    }

    void resumeFileMustBeARegularFileOfAResumesSize()
    {
        QFETCH(QString, kind);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, err);
        writeSettings({{"resume", "Stored resume."}});
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("resume"));
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {path}), 0);
        } else if (kind == QLatin1String("directory")) {
            path = dir.path();
        } else if (kind.startsWith(QLatin1Char('4'))) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(QByteArray(4 * 1024 * 1024 + (kind.endsWith(QLatin1Char('+')) ? 1 : 0), 'r')) > 0);
        } else {
            path = kind;
        }
        server.route("POST", "/answer", Script().head(200).data(textEvent("ok")));

        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("TOVRIN_RESUME"), path);
        const Outcome outcome = run({"--test-answer", "q"}, env);
        QCOMPARE(outcome.exitCode, exitCode);
        if (exitCode != 0) {
            QVERIFY2(outcome.err.startsWith("error: ") && outcome.err.endsWith(err), outcome.err.constData());
            QVERIFY(newAnswers().isEmpty());
            return;
        }
        QCOMPARE(outcome.err, QByteArray());
        const QString sent = newAnswers()[0].json().value("resume").toString();
        // Read whole, sent only as far as the server takes a resume.
        if (kind.startsWith(QLatin1Char('4')))
            QCOMPARE(sent.size(), BackendClient::AnswerRequest::maxResumeCharacters);
        else
            QCOMPARE(sent, QStringLiteral("Stored resume."));
    }

    void signedOutFailsBeforeSending()
    {
        QTemporaryDir nowhere;
        QProcessEnvironment env = environment();
        env.remove(QStringLiteral("TOVRIN_TOKEN"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), "unix:path=" + nowhere.filePath(QStringLiteral("bus")));
        const Outcome outcome = run({"--test-answer", "q"}, env);
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.err, QByteArray("error: Please sign in again.\n"));
        QCOMPARE(outcome.out, QByteArray());
        QVERIFY(newAnswers().isEmpty());
    }

    void failuresAreReportedOnStandardError_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::newRow("error event after a piece")
            << Script()
                   .head(200)
                   .data(textEvent("Partial"))
                   .data(R"({"type":"error","message":"Monthly limit reached."})")
            << QByteArray("Partial") << QByteArray("error: Monthly limit reached.\n");
        QTest::newRow("402") << Script::json(402, R"({"error":"Your trial has ended."})") << QByteArray()
                             << QByteArray("error: Your trial has ended.\n");
    }

    void failuresAreReportedOnStandardError()
    {
        QFETCH(Script, script);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        server.route("POST", "/answer", script);
        const Outcome outcome = run({"--test-answer", "q"});
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.out, out);
        QCOMPARE(outcome.err, err);
    }
};

QTEST_GUILESS_MAIN(CliAnswerTest)
#include "test_cli_answer.moc"
