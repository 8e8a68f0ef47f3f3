#include "session/Language.h"
#include "session/SessionController.h"

#include <QSet>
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

    // Real interview lines, as a recogniser writes them, in every language offered for
    // interviews. Questions mostly without a question mark, so the starters and endings decide.
    void looksLikeQuestionIn_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");

        const struct {
            const char *code;
            const char16_t *text;
            bool expected;
        } cases[] = {
            {"es", u"Cómo manejaste ese conflicto", true},
            {"es", u"¿Por qué quieres trabajar aquí", true},
            {"es", u"Cuéntame de tu último proyecto", true},
            {"es", u"Háblame de tu experiencia", true},
            {"es", u"Hasta luego, gracias", false},
            {"es", u"Muy bien, perfecto", false},
            {"fr", u"Pourquoi voulez-vous nous rejoindre", true},
            {"fr", u"Qu’est-ce qui vous motive", true},
            {"fr", u"Parlez-moi de votre parcours", true},
            {"fr", u"D'accord, merci beaucoup", false},
            {"fr", u"Commentaire noté, merci", false},
            {"de", u"Warum möchten Sie wechseln", true},
            {"de", u"Erzählen Sie mir von sich", true},
            {"de", u"Was war Ihre größte Herausforderung", true},
            {"de", u"Woche für Woche besser", false},
            {"de", u"Gut, danke schön", false},
            {"pt", u"Por que você quer essa vaga", true},
            {"pt", u"Me fale sobre seu último projeto", true},
            {"pt", u"Quais são seus pontos fortes", true},
            {"pt", u"Ótimo, obrigado", false},
            {"it", u"Perché vuoi lavorare con noi", true},
            {"it", u"Mi parli della sua esperienza", true},
            {"it", u"Chiaro, grazie mille", false},
            {"nl", u"Waarom wil je hier werken", true},
            {"nl", u"Vertel eens over jezelf", true},
            {"nl", u"Watermelon is lekker", false},
            {"nl", u"Prima, dank je wel", false},
            {"hi", u"आप यह नौकरी क्यों चाहते हैं?", true},
            {"hi", u"क्या आपने टीम का नेतृत्व किया है", true},
            {"hi", u"अपने बारे में बताइए", true},
            {"hi", u"बताइए अपने बारे में", true},
            {"hi", u"किसान अच्छा है", false},
            {"hi", u"ठीक है धन्यवाद", false},
            {"ja", u"なぜ弊社を志望されたのですか", true},
            {"ja", u"あなたの強みは何ですか。", true},
            {"ja", u"これまでの経験について教えてください", true},
            {"ja", u"ありがとうございます。", false},
            {"ja", u"わかりました", false},
            {"ko", u"왜 저희 회사에 지원하셨나요", true},
            {"ko", u"자기소개를 해 주세요", true},
            {"ko", u"가장 큰 성과는 무엇입니까", true},
            {"ko", u"네 감사합니다", false},
            {"zh", u"你为什么想加入我们公司", true},
            {"zh", u"请介绍一下你自己", true},
            {"zh", u"你有带团队的经验吗", true},
            {"zh", u"好的，谢谢。", false},
            {"zh", u"我明白了", false},
            {"es", u"Bueno, sigamos con la siguiente parte ahora", true}, // seven words
            {"ja", u"面接を始めます？", true},                            // full-width mark
        };
        for (const auto &c : cases)
            QTest::addRow("%s: %s", c.code, qPrintable(QString::fromUtf16(c.text)))
                << QString::fromLatin1(c.code) << QString::fromUtf16(c.text) << c.expected;
    }

    void looksLikeQuestionIn()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QFETCH(bool, expected);
        const Language *language = Language::find(code);
        QVERIFY(language);
        QCOMPARE(SessionController::looksLikeQuestion(text, *language), expected);
    }

    // English through the language table keeps the original rule exactly.
    void englishThroughTableIsUnchanged()
    {
        const Language &english = Language::english();
        QCOMPARE(english.code, QStringLiteral("en"));
        for (const char *text : {"however it went", "Tell me", " how was it", "¿y tú"})
            QCOMPARE(SessionController::looksLikeQuestion(QString::fromUtf8(text), english),
                     SessionController::looksLikeQuestion(QString::fromUtf8(text)));
        QVERIFY(!SessionController::looksLikeQuestion(QString::fromUtf8("¿y tú")));
    }

    // Every interview language brings starters written the way the test compares them.
    void everySpokenLanguageHasStarters()
    {
        QSet<QString> codes;
        for (const Language &language : Language::all()) {
            QVERIFY2(!codes.contains(language.code), qPrintable(language.code));
            codes.insert(language.code);
            if (!language.spoken)
                continue;
            QVERIFY2(!language.starters.isEmpty(), qPrintable(language.code));
            for (const QString &starter : language.starters)
                QVERIFY2(starter == starter.toLower() && starter == starter.trimmed(), qPrintable(starter));
        }
    }
};

QTEST_GUILESS_MAIN(SessionQuestionTest)
#include "test_session_question.moc"
