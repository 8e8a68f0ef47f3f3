// The overlay's view under the offscreen platform, bound to a real session engine talking to the
// loopback product server and speech service, checked through its item tree.
#include "app/CompositionRoot.h"
#include "support/SessionHarness.h"
#include "ui/common/AppActions.h"
#include "ui/overlay/AnswerHistory.h"
#include "ui/overlay/OverlayPanel.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWheelEvent>

using Script = LoopbackHttpServer::Script;
using Speaker = TranscriptLine::Speaker;
using Service = LoopbackSpeechService;

namespace {

const QColor secondary = QColor::fromRgbF(1, 1, 1, 0.55);
const QColor primary = QColor::fromRgbF(1, 1, 1, 0.92);

QByteArray piece(const QString &text)
{
    QJsonObject object{{"type", "text"}, {"text", text}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Script eventStream()
{
    return Script().head(200, {{"content-type", "text/event-stream"}});
}

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (item->objectName() == name)
        found << item;
    for (QQuickItem *child : item->childItems())
        collect(child, name, found);
}

bool sameColor(const QColor &a, const QColor &b)
{
    return std::abs(a.alphaF() - b.alphaF()) < 0.02 && std::abs(a.redF() - b.redF()) < 0.02 &&
           std::abs(a.greenF() - b.greenF()) < 0.02 && std::abs(a.blueF() - b.blueF()) < 0.02;
}

// The panel on a desktop that cannot hide windows from capture (no environment at all).
std::unique_ptr<CaptureExclusion> unsupportedDesktop()
{
    CaptureExclusion::Dependencies deps;
    deps.environment = QProcessEnvironment();
    return CompositionRoot::captureExclusion(deps);
}

// One overlay over one harness: finds items by objectName and saves screenshots.
struct Overlay {
    explicit Overlay(SessionHarness &h) : panel(h.c(), h.settings, unsupportedDesktop())
    {
        panel.window()->resize(440, 520);
        panel.showWithoutActivating();
    }

    QList<QQuickItem *> all(const QString &name) const
    {
        QList<QQuickItem *> found;
        collect(panel.window()->contentItem(), name, found);
        return found;
    }
    QQuickItem *item(const QString &name) const
    {
        const QList<QQuickItem *> found = all(name);
        if (found.size() != 1)
            qWarning() << "expected one item" << name << "found" << found.size();
        return found.value(0);
    }
    QString text(const QString &name) const { return item(name)->property("text").toString(); }
    bool shows(const QString &name) const
    {
        QQuickItem *i = item(name);
        return i && i->isVisible();
    }
    // Visible transcript rows as "TAG text".
    QStringList rows() const
    {
        QStringList result;
        for (QQuickItem *row : all(QStringLiteral("transcriptRow")))
            if (row->isVisible())
                result << row->property("speaker").toString() + ' ' + row->property("text").toString();
        return result;
    }

    void screenshot(const QString &name) const
    {
        QTest::qWait(50);
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
        QDir().mkpath(dir);
        QVERIFY(panel.window()->grabWindow().save(dir + '/' + name + QStringLiteral(".png")));
    }

    OverlayPanel panel;
};

} // namespace

class OverlayViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void notListeningShowsPlaceholders()
    {
        SessionHarness h;
        Overlay o(h);
        QVERIFY(o.shows("transcriptPlaceholder"));
        QCOMPARE(o.text("transcriptPlaceholder"), QStringLiteral("Press Ctrl+Alt+S to start listening."));
        QVERIFY(o.shows("answerPlaceholder"));
        QCOMPARE(o.text("answerPlaceholder"),
                 QStringLiteral("Answers appear here as soon as the interviewer asks a question."));
        QCOMPARE(o.text("listenLabel"), QStringLiteral("Not listening"));
        QVERIFY(sameColor(o.item("listenDot")->property("color").value<QColor>(), secondary));
        QVERIFY(!o.shows("spinner"));
        QVERIFY(!o.shows("answer"));
        QVERIFY(!o.shows("question"));
        QVERIFY(!o.shows("noticeBar"));
        QCOMPARE(o.rows(), QStringList());
        o.screenshot("overlay-idle");
    }

    void listeningWithoutWords()
    {
        SessionHarness h;
        Overlay o(h);
        QVERIFY(h.startConnected());
        QTRY_COMPARE(o.text("transcriptPlaceholder"), QStringLiteral("Listening for the interviewer…"));
        QCOMPARE(o.text("listenLabel"), QStringLiteral("Listening"));
        QCOMPARE(o.item("listenDot")->property("color").value<QColor>(), QColor("#ff453a"));
    }

    void tooltips_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("help");
        QTest::newRow("listen") << "listenButton"
                                << "Start or stop listening (Ctrl+Alt+S)";
        QTest::newRow("answer now") << "answerNowButton"
                                    << "Answer now (Ctrl+Alt+Return)";
        QTest::newRow("clear") << "clearButton"
                               << "Clear (Ctrl+Alt+K)";
        QTest::newRow("click-through") << "clickThroughButton"
                                       << "Click-through (Ctrl+Alt+X)";
        QTest::newRow("settings") << "settingsButton"
                                  << "Settings";
        QTest::newRow("hide") << "hideButton"
                              << "Hide (Ctrl+Alt+Space)";
        QTest::newRow("call dot, off") << "callDot"
                                       << "Call: off";
        QTest::newRow("earlier answer") << "historyBack"
                                        << "Earlier answer (Ctrl+Alt+PgUp)";
        QTest::newRow("later answer") << "historyForward"
                                      << "Later answer (Ctrl+Alt+PgDown)";
        QTest::newRow("newest answer") << "historyLatest"
                                       << "Newest answer";
    }

    void tooltips()
    {
        QFETCH(QString, item);
        QFETCH(QString, help);
        SessionHarness h;
        Overlay o(h);
        QCOMPARE(o.item(item)->property("help").toString(), help);
    }

    // A server that recognises speech itself says so in its grant; the Call dot's tool tip tells
    // the user the accuracy to expect. (Its address is this loopback server, which speaks no
    // WebSocket: the note comes from the grant, before any connection.)
    void callTooltipNamesLocalSpeech()
    {
        SessionHarness h([](SessionHarness &h) {
            const QJsonObject answer{{"token", "local-token"},
                                     {"url", QStringLiteral("ws://127.0.0.1:%1").arg(h.http.url().port())},
                                     {"languages", QJsonArray{"en"}}};
            const QByteArray grant = QJsonDocument(answer).toJson();
            for (int i = 0; i < 50; ++i)
                h.http.routeJson("GET", "/stt-token", 200, grant);
        });
        Overlay o(h);
        h.controller->start();
        QTRY_VERIFY(o.item("callDot")->property("help").toString().endsWith(
            QStringLiteral("\nSpeech recognised on this computer (basic accuracy)")));
        h.controller->stop();
    }

    void healthDotsFollowTheSession()
    {
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        h.micAnswerAtOnce = false; // access denied: the microphone shows a problem
        Overlay o(h);
        QVERIFY(o.shows("micDot"));
        QVERIFY(h.startConnected());
        QTRY_COMPARE(o.item("micDot")->property("help").toString(),
                     QStringLiteral("Mic: problem — see the message below"));
        QCOMPARE(o.item("callDot")->property("help").toString(), QStringLiteral("Call: working"));
        QTRY_VERIFY(o.shows("noticeBar"));
        QCOMPARE(o.text("noticeText"),
                 QStringLiteral("Microphone access is off, so Tovrin only hears the interviewer."));

        h.settings.setUseMic(false);
        QVERIFY(!o.shows("micDot"));
        QVERIFY(o.shows("callDot"));
    }

    void lastTwoLinesThenLiveRows()
    {
        SessionHarness h([](SessionHarness &h) { h.settings.setAutoAnswer(false); });
        Overlay o(h);
        QVERIFY(h.startConnected());
        for (int i = 1; i <= 5; ++i)
            QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("Line number %1.").arg(i)));
        QTRY_COMPARE(o.rows(), (QStringList{"THEM Line number 4.", "THEM Line number 5."}));
        QVERIFY(!o.shows("transcriptPlaceholder"));

        h.sayAsInterviewer(Service::results("and what about", false, false));
        QTRY_COMPARE(o.rows(), (QStringList{"THEM Line number 4.", "THEM Line number 5.", "THEM and what about"}));
        const QList<QQuickItem *> texts = o.all("rowText");
        QVERIFY(sameColor(texts.at(1)->property("color").value<QColor>(), primary));
        QVERIFY(sameColor(texts.at(2)->property("color").value<QColor>(), secondary));
        o.screenshot("overlay-listening");

        // After stop the committed lines stay, the live rows go.
        h.c().stop();
        QTRY_COMPARE(o.rows(), (QStringList{"THEM Line number 4.", "THEM Line number 5."}));
    }

    // The transcript, question and answer follow the "Text size" setting and the desktop's font;
    // the header and notices follow only the desktop's.
    void textSizeFollowsTheSettingAndTheDesktop()
    {
        SessionHarness h([](SessionHarness &h) {
            h.settings.setAutoAnswer(false);
            h.http.route("POST", "/answer", eventStream().data(piece("Use a **queue**.\n```\nx\n```")).line("data: [DONE]"));
        });
        Overlay o(h);
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("How would you scale it?")));
        QTRY_COMPARE(o.rows().size(), 1);
        h.c().ask(QStringLiteral("How would you scale it?"));
        QTRY_VERIFY(!h.c().isAnswering());
        QTRY_VERIFY(o.shows("answer"));

        const auto pixels = [&](const char *name) {
            return o.item(QLatin1String(name))->property("font").value<QFont>().pixelSize();
        };
        // The answer's own text, as the document lays it out: the first fragment and the code's.
        const auto answerPixels = [&](int block) {
            QTextDocument *document =
                o.item("answerText")->property("textDocument").value<QQuickTextDocument *>()->textDocument();
            const QTextBlock found = document->findBlockByNumber(block);
            return found.isValid() && !found.begin().atEnd() ? found.begin().fragment().charFormat().font().pixelSize()
                                                             : -1;
        };
        struct Seen {
            int row, question, answer, code, notice;
        };
        const auto seen = [&] {
            return Seen{pixels("rowText"), pixels("question"), answerPixels(0), answerPixels(1),
                        pixels("captureNoticeText")};
        };
        const Seen normal = seen();
        QCOMPARE(normal.row, 12);
        QCOMPARE(normal.answer, 15);
        const qreal blockHeight = o.item("answer")->height();

        h.settings.setTextSize(QStringLiteral("larger"));
        QTRY_VERIFY(seen().answer > normal.answer);
        const Seen larger = seen();
        QVERIFY(larger.row > normal.row);
        QVERIFY(larger.question > normal.question);
        QVERIFY(larger.code > normal.code);
        QCOMPARE(larger.notice, normal.notice);
        QVERIFY(o.item("answer")->height() > blockHeight);
        o.screenshot("overlay-text-larger");

        h.settings.setTextSize(QStringLiteral("small"));
        QTRY_VERIFY(seen().answer < normal.answer);
        QVERIFY(seen().row < normal.row);

        // A desktop font of 18 px instead of 12: every size half as large again.
        h.settings.setTextSize(QStringLiteral("default"));
        const QFont before = QGuiApplication::font();
        QFont big = before;
        big.setPixelSize(18);
        QGuiApplication::setFont(big);
        QTRY_COMPARE(seen().answer, 23);
        QCOMPARE(seen().row, 18);
        QCOMPARE(seen().notice, 18);
        QGuiApplication::setFont(before);
        QTRY_COMPARE(seen().answer, 15);
    }

    void interviewerInProgressAlone()
    {
        SessionHarness h;
        Overlay o(h);
        QVERIFY(h.startConnected());
        h.sayAsInterviewer(Service::results("so tell me", false, false));
        QTRY_COMPARE(o.rows(), QStringList{"THEM so tell me"});
        QVERIFY(!o.shows("transcriptPlaceholder"));
        QVERIFY(sameColor(o.item("rowText")->property("color").value<QColor>(), secondary));
    }

    void userInProgress()
    {
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        Overlay o(h);
        QVERIFY(h.startConnectedWithMic());
        QVERIFY(h.say(Service::results("I would start", false, false)));
        QTRY_COMPARE(o.rows(), QStringList{"YOU I would start"});
    }

    void longLiveTextIsCutAtItsHead()
    {
        SessionHarness h;
        Overlay o(h);
        QVERIFY(h.startConnected());
        QString words;
        for (int i = 0; i < 60; ++i)
            words += QStringLiteral("word%1 ").arg(i);
        words += QStringLiteral("newest");
        h.sayAsInterviewer(Service::results(words, false, false));
        QTRY_VERIFY(o.item("rowText") && o.item("rowText")->isVisible());
        QQuickItem *text = o.item("rowText");
        QTRY_VERIFY(text->property("text").toString().startsWith(QStringLiteral("\u2026")));
        QVERIFY(text->property("text").toString().endsWith(QStringLiteral("newest")));
        QVERIFY(text->property("lineCount").toInt() <= 2);
    }

    void spinnerGivesWayToTheAnswer()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer",
                         eventStream().delay(300).data(piece("Use a **queue**.")).delay(100).line("data: [DONE]"));
        });
        Overlay o(h);
        h.c().ask(QStringLiteral("How would you scale it?"));
        QVERIFY(o.shows("question"));
        QCOMPARE(o.text("question"), QStringLiteral("How would you scale it?"));
        QVERIFY(o.shows("spinner"));
        QVERIFY(o.shows("answering"));
        QVERIFY(!o.shows("answer"));
        QVERIFY(!o.shows("answerPlaceholder"));
        QTRY_VERIFY(o.shows("answer"));
        QVERIFY(!o.shows("spinner"));
        QVERIFY(!o.shows("answering"));
        // The answer's header says how long the first words took: the server waited 300 ms.
        const QString after = o.text("firstWordsAfter");
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d s$")).match(after).hasMatch(), qPrintable(after));
        QVERIFY2(after.chopped(2).toDouble() >= 0.3, qPrintable(after));
        QCOMPARE(o.item("answerText")->property("text").toString().contains("queue"), true);
        QTRY_VERIFY(!h.c().isAnswering());
        QVERIFY(!o.shows("spinner"));

        // A failed request leaves the question and nothing under it.
        h.c().clear();
        QVERIFY(o.shows("answerPlaceholder"));
        QVERIFY(!o.shows("question"));
    }

    void streamingAnswerWithCodeAndBullets()
    {
        const QStringList pieces{"Two ways to **avoid** it:\n",
                                 "- keep a `Set` of seen ids\n",
                                 "- or sort first\n\n",
                                 "```python\nseen = set()\nfor x in items:\n",
                                 "    if x in seen:\n        return True\n    seen.add(x)\n```\n",
                                 "That is *O(n)* time and [memory](https://example.org/complexity)."};
        SessionHarness h([&](SessionHarness &h) {
            Script script = eventStream();
            for (const QString &p : pieces)
                script.data(piece(p)).delay(30);
            h.http.route("POST", "/answer", script.hang());
        });
        Overlay o(h);
        h.c().ask(QStringLiteral("How do you find a duplicate?"));
        QTRY_COMPARE(h.c().answer(), pieces.join(QString()));
        QTRY_COMPARE(o.item("answer")->property("blockCount").toInt(), 5);
        QCOMPARE(o.all("codeBox").size(), 1);
        QQuickItem *code = o.item("codeBox");
        QVERIFY(code->height() > 60);
        o.screenshot("overlay-streaming-answer");
        // Wider than 480 px the Answer button also shows its word; the commands still fit.
        const auto answerWord = [&] { return o.item("answerNowButton")->findChild<QQuickItem *>("label"); };
        QVERIFY(!answerWord()->isVisible());
        o.panel.window()->resize(520, 520);
        QTRY_VERIFY(answerWord()->isVisible());
        QCOMPARE(answerWord()->property("text").toString(), QStringLiteral("Answer"));
        QVERIFY(o.item("hideButton")->mapToScene({o.item("hideButton")->width(), 0}).x() <= 520);
        o.screenshot("overlay-wide");
        // At the smallest size every command stays on screen.
        o.panel.window()->resize(320, 260);
        QTest::qWait(50);
        QQuickItem *hide = o.item("hideButton");
        QVERIFY(hide->mapToScene({hide->width(), 0}).x() <= 320);
        QVERIFY(o.item("listenButton")->mapToScene({0, 0}).x() >= 0);
        o.screenshot("overlay-smallest");
    }

    // While the answer grows a marker still open shows as formatting, never as raw stars; an
    // answer that ends with it open shows it as written.
    void openMarkersWhileStreaming()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer",
                         eventStream().data(piece("Use a **que")).delay(400).data(piece("ue")).line("data: [DONE]"));
        });
        Overlay o(h);
        const auto document = [&] {
            return o.item("answerText")->property("textDocument").value<QQuickTextDocument *>()->textDocument();
        };
        h.c().ask(QStringLiteral("How would you scale it?"));
        QTRY_COMPARE(h.c().answer(), QStringLiteral("Use a **que"));
        QTRY_COMPARE(document()->toPlainText(), QStringLiteral("Use a que"));
        QTextCursor cursor(document());
        cursor.setPosition(document()->toPlainText().size());
        QCOMPARE(cursor.charFormat().fontWeight(), int(QFont::Bold));
        QTRY_VERIFY(!h.c().isAnswering());
        QCOMPARE(document()->toPlainText(), QStringLiteral("Use a **queue"));
    }

    void followsALongAnswer()
    {
        SessionHarness h([](SessionHarness &h) {
            Script script = eventStream();
            for (int i = 0; i < 80; ++i)
                script
                    .data(piece(QStringLiteral("Paragraph %1 says something long enough to wrap. ").arg(i) +
                                (i % 2 ? "\n\n" : "")))
                    // The second half comes slowly, so it is still growing while the test scrolls.
                    .delay(i < 45 ? 20 : 100);
            h.http.route("POST", "/answer", script.hang());
        });
        Overlay o(h);
        auto *scroll = o.item("answerScroll");
        const auto atEnd = [scroll] {
            const qreal end = scroll->property("contentHeight").toReal() - scroll->height();
            return end > 0 && std::abs(scroll->property("contentY").toReal() - end) < 1.5;
        };
        h.c().ask(QStringLiteral("Tell me everything"));
        QTRY_VERIFY(h.c().answer().contains("Paragraph 40"));
        QTRY_VERIFY(atEnd());
        QVERIFY(!o.shows("jumpToLatest"));
        // Scrolled up by the user (the wheel): the view stays where they read while the answer
        // grows, until "Jump to latest" brings it back to the newest text, following again.
        const QPointF inside = scroll->mapToScene(QPointF(scroll->width() / 2, scroll->height() / 2));
        for (int i = 0; i < 40 && scroll->property("contentY").toReal() > 0; ++i) {
            QWheelEvent wheel(inside, o.panel.window()->mapToGlobal(inside), QPoint(0, 120), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(o.panel.window(), &wheel);
            QTest::qWait(20);
        }
        QTRY_VERIFY(o.shows("jumpToLatest"));
        const qreal readAt = scroll->property("contentY").toReal();
        const qsizetype before = h.c().answer().size();
        QTRY_VERIFY(h.c().answer().size() > before + 150);
        QTest::qWait(100);
        QCOMPARE(scroll->property("contentY").toReal(), readAt);
        QQuickItem *jump = o.item("jumpToLatest");
        QTest::mouseClick(o.panel.window(), Qt::LeftButton, {},
                          jump->mapToScene(QPointF(jump->width() / 2, jump->height() / 2)).toPoint());
        QTRY_VERIFY(atEnd());
        QVERIFY(!o.shows("jumpToLatest"));
        QTRY_VERIFY_WITH_TIMEOUT(h.c().answer().contains("Paragraph 79") && atEnd(), 10000);
        o.screenshot("overlay-long-answer-end");
        // Only the lines near the visible part have nodes: scrolled back, the beginning is drawn.
        scroll->setProperty("contentY", 0);
        o.screenshot("overlay-long-answer-top");
    }

    void noticeAtTheBottomUntilCleared()
    {
        SessionHarness h;
        Overlay o(h);
        h.c().answerNow(); // not listening
        QVERIFY(o.shows("noticeBar"));
        QCOMPARE(o.text("noticeText"), QStringLiteral("Start listening first (Ctrl+Alt+S)."));
        QQuickItem *bar = o.item("noticeBar");
        QQuickItem *scroll = o.item("answerScroll");
        QVERIFY(bar->mapToScene({0, 0}).y() >= scroll->mapToScene({0, scroll->height()}).y() - 0.5);
        // Information: orange, with nothing to press.
        QCOMPARE(o.item("noticeText")->property("color").value<QColor>(), QColor("#ff9f0a"));
        QVERIFY(!o.shows("noticeAction"));
        o.screenshot("overlay-notice");
        h.c().clear();
        QVERIFY(!o.shows("noticeBar"));
    }

    // A failure is red with the button that puts it right; Retry asks again, Sign In goes to sign-in.
    void failureIsRedWithItsAction()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(piece("Use a")).delay(30).cut());
            h.http.route("POST", "/answer", eventStream().data(piece("Use a **queue**.")).line("data: [DONE]"));
        });
        Overlay o(h);
        h.c().ask(QStringLiteral("How would you scale it?"));
        QTRY_VERIFY(o.shows("noticeBar"));
        QVERIFY(o.text("noticeText").startsWith("The answer was cut off."));
        QCOMPARE(o.item("noticeText")->property("color").value<QColor>(), QColor("#ff453a"));
        QVERIFY(o.shows("noticeAction"));
        QCOMPARE(o.text("noticeActionLabel"), QStringLiteral("Retry"));
        o.screenshot("overlay-failure");
        QQuickItem *retry = o.item("noticeAction");
        QTest::mouseClick(o.panel.window(), Qt::LeftButton, {},
                          retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2)).toPoint());
        QTRY_COMPARE(h.answerRequests().size(), 2);
        QTRY_COMPARE(h.c().answer(), QStringLiteral("Use a **queue**."));
        QTRY_VERIFY(!o.shows("noticeBar"));
        QCOMPARE(h.c().question(), QStringLiteral("How would you scale it?"));

        // Signed out: starting says so in red, and Sign In asks the application for sign-in.
        qputenv("TOVRIN_TOKEN", "not\r\na token");
        int signInAsked = 0;
        AppActions::shared().onSignIn = [&] { ++signInAsked; };
        h.c().start();
        QCOMPARE(o.text("noticeText"), QStringLiteral("Sign in to start listening."));
        QCOMPARE(o.text("noticeActionLabel"), QStringLiteral("Sign In"));
        QCOMPARE(o.item("noticeText")->property("color").value<QColor>(), QColor("#ff453a"));
        QTest::qWait(50);
        QQuickItem *signIn = o.item("noticeAction");
        QTest::mouseClick(o.panel.window(), Qt::LeftButton, {},
                          signIn->mapToScene(QPointF(signIn->width() / 2, signIn->height() / 2)).toPoint());
        QCOMPARE(signInAsked, 1);
        AppActions::shared().onSignIn = nullptr;
        qputenv("TOVRIN_TOKEN", "session-token");
    }

    // An answer the network cut off keeps its words under a mark saying it is incomplete; the
    // next answer, whole, has no mark.
    void cutOffAnswerIsMarked()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(piece("Start with a")).delay(30).cut());
            h.http.route("POST", "/answer", eventStream().data(piece("Start with a **queue**.")).line("data: [DONE]"));
        });
        Overlay o(h);
        h.c().ask(QStringLiteral("How would you scale it?"));
        QTRY_VERIFY(o.shows("answerIncomplete"));
        QVERIFY(o.text("answerText").contains("Start with a"));
        QQuickItem *answer = o.item("answer");
        // Under the answer once the column has laid the mark out (a busy machine polishes later).
        QTRY_VERIFY(o.item("answerIncomplete")->mapToScene({0, 0}).y() >= answer->mapToScene({0, answer->height()}).y());
        o.screenshot("overlay-answer-cut-off");

        h.c().ask(QStringLiteral("How would you scale it?"));
        QTRY_COMPARE(h.c().answer(), QStringLiteral("Start with a **queue**."));
        QVERIFY(!o.shows("answerIncomplete"));

        // Looking back, the cut-off answer still carries its mark; the newest again has none.
        AnswerHistory &history = o.panel.answerHistory();
        history.back();
        QTRY_VERIFY(o.text("answerText").contains("Start with a") && !o.text("answerText").contains("queue"));
        QVERIFY(o.shows("answerIncomplete"));
        history.latest();
        QTRY_VERIFY(!o.shows("answerIncomplete"));
    }

    void clickThroughIcon()
    {
        SessionHarness h;
        Overlay o(h);
        QCOMPARE(o.item("clickThroughButton")->property("symbol").toString(), QStringLiteral("hand.raised"));
        h.settings.setClickThrough(true);
        QCOMPARE(o.item("clickThroughButton")->property("symbol").toString(), QStringLiteral("hand.raised.slash"));
    }

    void captureNoticeOnceWhereHidingIsImpossible()
    {
        SessionHarness h;
        {
            Overlay o(h);
            QVERIFY(!o.item("captureIndicator")->property("hidden").toBool());
            QCOMPARE(o.item("captureIndicator")->property("help").toString(),
                     QStringLiteral("Visible if you share your whole screen: share only the call's window or tab"));
            QVERIFY(o.shows("captureNotice"));
            QVERIFY(o.text("captureNoticeText").contains("can't hide Tovrin from screen sharing"));
            QCOMPARE(o.item("captureNoticeText")->property("color").value<QColor>(), QColor("#ff9f0a"));
            o.screenshot("overlay-capture-notice");
            QMetaObject::invokeMethod(o.item("captureNoticeDismiss"), "activated");
            QVERIFY(!o.shows("captureNotice"));
        }
        Overlay again(h);
        QVERIFY(!again.shows("captureNotice"));
        QVERIFY(!again.item("captureIndicator")->property("hidden").toBool());
    }

    // Answers and transcript lines in right-to-left scripts read from the right; scripts without
    // spaces wrap inside the width. Checked on the laid-out text, and seen in the screenshots.
    void answersAndTranscriptsInOtherScripts_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("heard");
        QTest::addColumn<bool>("rightToLeft");

        QTest::newRow("arabic")
            << QStringLiteral("أفضّل أن أبدأ **بقياس** الأداء قبل أي تغيير.\n"
                              "- أستخدم `perf` لمعرفة أين يذهب الوقت\n"
                              "- ثم أُصلح الأبطأ أولاً، وأقيس من جديد\n\n"
                              "هكذا تبقى كل خطوة مبنية على أرقام حقيقية، ويستطيع الفريق كله أن يرى لماذا "
                              "اخترنا هذا الحل دون غيره، وما الذي تغيّر بعد كل خطوة.")
            << QStringLiteral("لماذا تريد العمل معنا في هذا الفريق بالتحديد، وما الذي يجذبك إلى هذا الدور الجديد، "
                              "وكيف ترى نفسك فيه بعد سنة من الآن، وما أصعب مشكلة تقنية واجهتها في عملك السابق "
                              "وكيف تعاملت معها مع زملائك")
            << true;
        QTest::newRow("hebrew") << QStringLiteral("הייתי מתחיל **במדידה**: קודם מבינים איפה הזמן הולך, ורק אחר כך "
                                                  "משנים את החלק האיטי ביותר ומודדים שוב אחרי כל שינוי.\n"
                                                  "- פרופיילר על עומס אמיתי\n- ורק אז שינוי אחד בכל פעם")
                                << QStringLiteral(
                                       "ספר לי על פרויקט שאתה גאה בו, על האתגרים שבו, על הצוות שעבדת "
                                       "איתו, על ההחלטות הקשות שקיבלתם בדרך ועל מה שהיית עושה אחרת אילו התחלת "
                                       "אותו היום מההתחלה")
                                << true;
        QTest::newRow("chinese") << QStringLiteral(
                                        "我会先测量系统在真实负载下的表现，找出真正的瓶颈所在，然后只修改最慢的"
                                        "那一部分，每次修改之后都重新测量，这样每一步都有数据支持而不是凭感觉。\n"
                                        "- 先看数据库查询\n- 再看缓存命中率")
                                 << QStringLiteral(
                                        "请介绍一下你在上一家公司负责的最复杂的系统以及你是如何保证它的稳定性的"
                                        "还有遇到过什么样的线上事故，当时是怎么发现问题、怎么定位原因、"
                                        "又是怎么和团队一起恢复服务并避免它再次发生的")
                                 << false;
        QTest::newRow("japanese") << QStringLiteral(
                                         "まず本番に近い負荷で計測し、本当のボトルネックを見つけてから、最も遅い部分"
                                         "だけを直します。変更のたびに計測し直すので、勘ではなくデータで判断できます。")
                                  << QStringLiteral(
                                         "これまでに担当した中で一番難しかったプロジェクトについて詳しく教えてください"
                                         "どのように解決しましたか、その時チームの中でどんな役割を果たし、"
                                         "何を学んで次のプロジェクトにどう活かしましたか")
                                  << false;
    }

    void answersAndTranscriptsInOtherScripts()
    {
        QFETCH(QString, answer);
        QFETCH(QString, heard);
        QFETCH(bool, rightToLeft);
        SessionHarness h([&](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(piece(answer)).line("data: [DONE]"));
        });
        Overlay o(h);
        QVERIFY(h.startConnected());
        h.sayAsInterviewer(Service::results(heard, false, false));
        QTRY_VERIFY(o.item("rowText") && o.item("rowText")->isVisible());
        h.c().ask(heard);
        QTRY_COMPARE(h.c().answer(), answer);
        QTRY_VERIFY(o.shows("answer"));
        QTest::qWait(50);

        // The answer: every block laid out in the script's direction, no line wider than the box,
        // and a right-to-left block's lines flush with the right edge.
        QQuickItem *edit = o.item("answerText");
        QTextDocument *document = edit->property("textDocument").value<QQuickTextDocument *>()->textDocument();
        const qreal width = document->textWidth();
        QVERIFY(width > 100);
        int lines = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            QCOMPARE(block.textDirection(), rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
            QTextLayout *layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i, ++lines) {
                const QTextLine line = layout->lineAt(i);
                QVERIFY2(line.naturalTextWidth() <= line.width() + 0.5, qPrintable(block.text()));
                if (rightToLeft) {
                    const qreal right = line.cursorToX(line.textStart());
                    QVERIFY2(right >= width - 20 && right <= width + 0.5, qPrintable(QString::number(right)));
                }
            }
        }
        QVERIFY(lines > document->blockCount()); // long paragraphs wrapped, spaces or not

        // The transcript row: right-aligned for a right-to-left script, and never wider than its
        // two lines, even without spaces.
        QQuickItem *row = o.item("rowText");
        QCOMPARE(row->property("effectiveHorizontalAlignment").toInt(),
                 int(rightToLeft ? Qt::AlignRight : Qt::AlignLeft));
        QVERIFY(row->property("lineCount").toInt() <= 2);
        QVERIFY(row->property("contentWidth").toReal() <= row->width() + 0.5);
        QVERIFY(row->property("text").toString().startsWith(QStringLiteral("\u2026")));
        o.screenshot(QStringLiteral("overlay-answer-") + QString::fromLatin1(QTest::currentDataTag()));
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv); // QTest's mouse clicks take the application for a QApplication
    OverlayViewTest test;
    const int result = QTest::qExec(&test, argc, argv);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

#include "test_view.moc"
