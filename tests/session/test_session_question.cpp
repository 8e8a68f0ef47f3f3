#include "session/SessionController.h"

#include <QTest>

// The question test decides alone whether a committed interviewer utterance costs an answer.
class SessionQuestionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void looksLikeQuestion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");

        QTest::newRow("empty") << "" << false;
        QTest::newRow("only blanks") << "   \t\n " << false;
        QTest::newRow("question mark alone") << "?" << true;
        QTest::newRow("question mark in one word") << "Really?" << true;
        QTest::newRow("question mark inside") << "so? fine" << true;
        QTest::newRow("one word") << "Okay." << false;
        QTest::newRow("two words with starter") << "Tell me" << false;
        QTest::newRow("three words, starter how") << "How was it" << true;
        QTest::newRow("starter design, four words") << "Design a URL shortener" << true;
        QTest::newRow("prefix without word boundary") << "however it went" << true;
        QTest::newRow("starter is a prefix of a longer word") << "whatever you say" << true;
        QTest::newRow("two-word starter") << "walk me through it" << true;
        QTest::newRow("two-word starter split differently") << "walkme through it" << false;
        QTest::newRow("upper case starter") << "EXPLAIN THAT PLEASE" << true;
        QTest::newRow("leading space defeats the starter") << " how was it" << false;
        QTest::newRow("leading line break defeats the starter") << "\nwhy is that" << false;
        QTest::newRow("six words without starter") << "I led a team of five" << false;
        QTest::newRow("seven words") << "I led a team of five people" << true;
        QTest::newRow("seven words counted across runs of blanks") << "I  led\ta \n team of five people" << true;
        QTest::newRow("six words with starter") << "do you know our product well" << true;
        QTest::newRow("starter after three words") << "so tell me more" << false;

        const char *starters[] = {"how",     "why",        "what",      "when",     "where",   "which",    "who",
                                  "can you", "could you",  "would you", "tell me",  "walk me", "describe", "explain",
                                  "design",  "talk about", "give me",   "have you", "do you"};
        for (const char *starter : starters) {
            const QString text = QString::fromLatin1(starter) + QStringLiteral(" x y");
            QTest::addRow("starter '%s' with three words or more", starter) << text << true;
        }
    }

    void looksLikeQuestion()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(SessionController::looksLikeQuestion(text), expected);
    }
};

QTEST_GUILESS_MAIN(SessionQuestionTest)
#include "test_session_question.moc"
