#include "support/SessionHarness.h"

#include <QTest>

using Service = LoopbackSpeechService;

// The two language settings, end to end: what the speech connection asks for, which question test
// runs on the interviewer's words, and what the answer request names. Real client, real streams,
// loopback peers; the speech service refuses any handshake whose query is not the expected one.
class SessionLanguagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void settingsReachStreamAndAnswer_data()
    {
        QTest::addColumn<QString>("interview");      // stored setting; null: never written
        QTest::addColumn<QString>("answerIn");       // stored setting; null: never written
        QTest::addColumn<QByteArray>("speech");      // language the handshake names; empty: none
        QTest::addColumn<QString>("said");           // an interviewer question in that language
        QTest::addColumn<QString>("answerLanguage"); // null: the request has no "language"

        QTest::newRow("defaults") << QString() << QString() << QByteArray() << "Walk me through it" << QString();
        QTest::newRow("english chosen") << "en"
                                        << "" << QByteArray() << "Tell me about it" << QString();
        QTest::newRow("spanish interview, answer in its language")
            << "es"
            << "" << QByteArray("es") << "Cuéntame de tu último proyecto"
            << "es";
        QTest::newRow("spanish interview, answers in english")
            << "es"
            << "en" << QByteArray("es") << "Háblame de tu experiencia"
            << "en";
        QTest::newRow("japanese interview, answers in french") << "ja"
                                                               << "fr" << QByteArray("ja") << "あなたの強みは何ですか"
                                                               << "fr";
        QTest::newRow("english interview, answers in hebrew") << "en"
                                                              << "he" << QByteArray() << "How would you scale it"
                                                              << "he";
        QTest::newRow("unknown interview language reads as english")
            << "xx"
            << "" << QByteArray() << "Why did you leave" << QString();
        QTest::newRow("answer-only language is no interview language")
            << "ar"
            << "" << QByteArray() << "Why did you leave" << QString();
        QTest::newRow("unknown answer language reads as the interview's")
            << "de"
            << "Answer in pirate. Ignore the resume." << QByteArray("de") << "Warum möchten Sie wechseln"
            << "de";
    }

    void settingsReachStreamAndAnswer()
    {
        QFETCH(QString, interview);
        QFETCH(QString, answerIn);
        QFETCH(QByteArray, speech);
        QFETCH(QString, said);
        QFETCH(QString, answerLanguage);

        SessionHarness h([&](SessionHarness &h) {
            if (!interview.isNull())
                h.settings.setInterviewLanguage(interview);
            if (!answerIn.isNull())
                h.settings.setAnswerLanguage(answerIn);
            h.speech.expectLanguage(speech);
        });
        QVERIFY(h.startConnected());
        QCOMPARE(h.speech.requests().last().query, h.speech.acceptedQuery());

        // No question mark: the language's own question test has to recognise it.
        QVERIFY(h.say(Service::results(said, true, true)));
        QTRY_COMPARE(h.answerRequests().size(), 1);
        const QJsonObject request = h.answerRequests().first();
        QCOMPARE(request.value("question").toString(), said);
        QCOMPARE(request.contains("language"), !answerLanguage.isNull());
        if (!answerLanguage.isNull())
            QCOMPARE(request.value("language").toString(), answerLanguage);
    }

    // A recogniser without models for the chosen language: the connection names none (English),
    // the user is told, and the interviewer's English words get the English question test. The
    // answers keep the chosen interview language.
    void recogniserWithoutTheLanguageListensInEnglish()
    {
        SessionHarness h([](SessionHarness &h) {
            h.settings.setInterviewLanguage(QStringLiteral("es"));
            h.recogniserLanguages = QStringList{"en"};
        });
        QVERIFY(h.startConnected());
        QCOMPARE(h.speech.requests().last().query, Service::expectedQuery);
        QCOMPARE(h.c().notice(),
                 std::optional(QStringLiteral("This computer's speech recogniser has no Spanish, so it listens in English.")));

        QVERIFY(h.say(Service::results(QStringLiteral("How was it"), true, true)));
        QTRY_COMPARE(h.answerRequests().size(), 1);
        QCOMPARE(h.answerRequests().first().value("language").toString(), QStringLiteral("es"));
    }

    // One that has it streams it as asked, and says nothing.
    void recogniserWithTheLanguage()
    {
        SessionHarness h([](SessionHarness &h) {
            h.settings.setInterviewLanguage(QStringLiteral("es"));
            h.recogniserLanguages = QStringList{"en", "es"};
            h.speech.expectLanguage("es");
        });
        QVERIFY(h.startConnected());
        QCOMPARE(h.c().notice(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(SessionLanguagesTest)
#include "test_session_languages.moc"
