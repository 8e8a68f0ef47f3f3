#include "common/TranscriptLine.h"
#include "session/AppSettings.h"
#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class SettingsAndTranscriptTest : public QObject {
    Q_OBJECT

    static QSettings store()
    {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrin"),
                         QStringLiteral("Tovrin"));
    }

private Q_SLOTS:
    void init() { TestUtil::isolateSettings(); }

    void freshStoreReadsDefaultsAndWritesNothing()
    {
        AppSettings settings;
        QCOMPARE(settings.onboarded(), false);
        QCOMPARE(settings.email(), QString());
        QCOMPARE(settings.resume(), QString());
        QCOMPARE(settings.jobDescription(), QString());
        QCOMPARE(settings.extraInstructions(), QString());
        QCOMPARE(settings.autoAnswer(), true);
        QCOMPARE(settings.useMic(), true);
        QCOMPARE(settings.overlayOpacity(), 0.92);
        QCOMPARE(settings.clickThrough(), false);
        QCOMPARE(settings.interviewLanguage(), QStringLiteral("en"));
        QCOMPARE(settings.answerLanguage(), QString());
        QVERIFY(store().allKeys().isEmpty());
    }

    void aChangeThroughOneInstanceNotifiesEveryInstance()
    {
        AppSettings window1, window2;
        QSignalSpy first(&window1, &AppSettings::clickThroughChanged);
        QSignalSpy second(&window2, &AppSettings::clickThroughChanged);
        QSignalSpy shared(&AppSettings::shared(), &AppSettings::clickThroughChanged);
        window1.setClickThrough(true);
        QCOMPARE(first.count(), 1);
        QCOMPARE(second.count(), 1);
        QCOMPARE(shared.count(), 1);
        window2.setClickThrough(true); // no change, no signal anywhere
        QCOMPARE(first.count() + second.count() + shared.count(), 3);
        QVERIFY(AppSettings::shared().clickThrough());
    }

    void writtenValuesAreSeenByEveryInstanceUnderTheirOwnKeys()
    {
        AppSettings writer;
        QSignalSpy changed(&writer, &AppSettings::resumeChanged);
        writer.setOnboarded(true);
        writer.setEmail(QStringLiteral("a@b.c"));
        writer.setResume(QStringLiteral("ten years of C++"));
        writer.setAutoAnswer(false);
        writer.setOverlayOpacity(0.5);
        writer.setClickThrough(true);
        writer.setInterviewLanguage(QStringLiteral("es"));
        writer.setAnswerLanguage(QStringLiteral("en"));
        QCOMPARE(changed.count(), 1);

        AppSettings reader;
        QCOMPARE(reader.onboarded(), true);
        QCOMPARE(reader.email(), QStringLiteral("a@b.c"));
        QCOMPARE(reader.resume(), QStringLiteral("ten years of C++"));
        QCOMPARE(reader.autoAnswer(), false);
        QCOMPARE(reader.overlayOpacity(), 0.5);
        QCOMPARE(reader.clickThrough(), true);
        QCOMPARE(reader.interviewLanguage(), QStringLiteral("es"));
        QCOMPARE(reader.answerLanguage(), QStringLiteral("en"));
        QCOMPARE(store().value("interviewLanguage").toString(), QStringLiteral("es"));
        QCOMPARE(store().value("resume").toString(), QStringLiteral("ten years of C++"));
        QCOMPARE(store().value("overlayOpacity").toDouble(), 0.5);

        // Sign-out resets only onboarding.
        writer.setOnboarded(false);
        QCOMPARE(reader.onboarded(), false);
        QCOMPARE(reader.email(), QStringLiteral("a@b.c"));
    }

    void valuesSurviveARestart()
    {
        const QString resume = QStringLiteral("  Ten years, two teams\nand \"quotes\"  ");
        {
            AppSettings writer;
            writer.setResume(resume);
            writer.setUseMic(false);
            writer.setOverlayOpacity(0.37);
        }
        // A new process reads the file from disk: copy it where nothing has it cached yet.
        QTemporaryDir restarted;
        QVERIFY(QDir().mkpath(restarted.filePath(QStringLiteral("Tovrin"))));
        QVERIFY(QFile::copy(store().fileName(), restarted.filePath(QStringLiteral("Tovrin/Tovrin.conf"))));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, restarted.path());

        AppSettings reader;
        QCOMPARE(reader.resume(), resume);
        QCOMPARE(reader.useMic(), false);
        QCOMPARE(reader.overlayOpacity(), 0.37);
        QCOMPARE(reader.autoAnswer(), true);
    }

    void settingADefaultExplicitlyStoresIt()
    {
        AppSettings settings;
        settings.setUseMic(true);
        QVERIFY(store().contains("useMic"));
        QCOMPARE(settings.useMic(), true);
    }

    void lineEncodesExactlySpeakerAndText()
    {
        const TranscriptLine line(TranscriptLine::Speaker::Me, QStringLiteral("Hi"));
        const QJsonObject json = line.toJson();
        QCOMPARE(json.keys(), (QStringList{"speaker", "text"}));
        QCOMPARE(json.value("speaker").toString(), QStringLiteral("me"));
        QCOMPARE(json.value("text").toString(), QStringLiteral("Hi"));
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::newRow("interviewer") << QByteArray(R"({"speaker":"interviewer","text":"So"})") << true;
        QTest::newRow("extra members ignored") << QByteArray(R"({"speaker":"me","text":"x","id":"1"})") << true;
        QTest::newRow("capital I") << QByteArray(R"({"speaker":"Interviewer","text":"So"})") << false;
        QTest::newRow("padded speaker") << QByteArray(R"({"speaker":" me","text":"So"})") << false;
        QTest::newRow("no text") << QByteArray(R"({"speaker":"me"})") << false;
        QTest::newRow("no speaker") << QByteArray(R"({"text":"So"})") << false;
        QTest::newRow("text not a string") << QByteArray(R"({"speaker":"me","text":3})") << false;
        QTest::newRow("not an object") << QByteArray(R"(["me","So"])") << false;
    }

    void decode()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        const QJsonDocument doc = QJsonDocument::fromJson(json);
        const QJsonValue value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
        QCOMPARE(TranscriptLine::fromJson(value).ok(), ok);
    }

    void decodeThenEncodeRoundTripsWithFreshIdentifiers()
    {
        const QJsonObject json{{"speaker", "interviewer"}, {"text", "Why Rust?"}};
        const auto a = TranscriptLine::fromJson(json);
        const auto b = TranscriptLine::fromJson(json);
        QVERIFY(a.ok() && b.ok());
        QCOMPARE(a.value().toJson(), json);
        QVERIFY(a.value().id != b.value().id);
        QVERIFY(!(a.value() == b.value()));
        const TranscriptLine copy = a.value();
        QVERIFY(copy == a.value());
    }
};

QTEST_GUILESS_MAIN(SettingsAndTranscriptTest)
#include "test_settings_and_transcript.moc"
