// test-locks: secrets pulse
#include "backend/Config.h"
#include "support/PdfFixture.h"
#include "support/QuickTestUtil.h"
#include "support/SessionHarness.h"
#include "support/TestUtil.h"
#include "ui/common/AppActions.h"
#include "ui/common/UiEngine.h"
#include "ui/settings/GraphemeCounter.h"
#include "ui/settings/SettingsWindow.h"
#include "ui/settings/SoundDevices.h"

#include <QApplication>
#include <QScopeGuard>
#include <QProcess>
#include <QClipboard>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace QuickTestUtil;

class TestSettingsView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void freshInstallation();
    void characterCountInGraphemes_data();
    void characterCountInGraphemes();
    void typingWritesThroughAtOnce();
    void importReplacesOrKeepsTheResume();
    void opacityFollowsTheSliderLive();
    void clickThroughReappliesTheOverlay();
    void askSendsTheQuestionUntrimmed();
    void saveInterviewNotesGoesThroughTheDelegate();
    void languagePickers();
    void textSizePicker();
    void behaviourControlsReachedByTab();
    void longTextsScrollWithoutBindingLoops();
    void interviewLanguagesOfThisComputersRecogniser();
    void devicePickers();
    void deviceOptions_data();
    void deviceOptions();
    void accountShownEachTimeTheTabOpens();
    void accountOffline();
    void signOutGoesThroughTheDelegate();
    void signedOutOffersSignIn();
    void phoneControlsOnTheAccountTab();
    void editingMenu();
    void everyControlTabReachableAndNamed();
    void ctrlWClosesAndCtrlQQuits();

private:
    void open();
    QQuickItem *at(const QString &name) { return item(m_window->window(), name); }
    QQuickWindow *window() { return m_window->window(); }
    void showTab(const QString &tab) { click(at(tab)); }

    std::unique_ptr<SessionHarness> m_h;
    std::unique_ptr<SettingsWindow> m_window;
    int m_applied = 0;
    int m_overlayShown = 0;
    int m_signedOut = 0;
};

void TestSettingsView::init()
{
    m_h = std::make_unique<SessionHarness>();
    m_applied = m_overlayShown = m_signedOut = 0;
    AppActions::shared().onApplyOverlaySettings = [this] { ++m_applied; };
    AppActions::shared().onShowOverlay = [this] { ++m_overlayShown; };
    AppActions::shared().onSignOut = [this] { ++m_signedOut; };
}

void TestSettingsView::cleanup()
{
    m_window.reset();
    m_h.reset();
    AppActions::shared().onApplyOverlaySettings = nullptr;
    AppActions::shared().onShowOverlay = nullptr;
    AppActions::shared().onSignOut = nullptr;
}

void TestSettingsView::open()
{
    m_window = std::make_unique<SettingsWindow>(m_h->c(), m_h->settings, m_h->backend, nullptr);
    QVERIFY(m_window->window());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
}

void TestSettingsView::freshInstallation()
{
    TestUtil::isolateSettings(); // no key at all, useMic included
    open();
    QCOMPARE(window()->title(), QStringLiteral("Tovrin Settings"));
    QCOMPARE(window()->size(), QSize(520, 560));
    QCOMPARE(at("resumeCount")->property("text").toString(), QStringLiteral("0 characters"));
    showTab("behaviourTab");
    QVERIFY(at("autoAnswer")->property("checked").toBool());
    QVERIFY(at("useMic")->property("checked").toBool());
    QCOMPARE(at("overlayOpacity")->property("value").toDouble(), 0.92);
    QCOMPARE(at("overlayOpacityValue")->property("text").toString(), QStringLiteral("92 %"));
    QVERIFY(!at("opacityNeedsCompositor")->isVisible()); // not on X11 here: nothing to say
    QVERIFY(!at("clickThrough")->property("checked").toBool());
    // Looking changed nothing: the defaults are still unwritten.
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Tovrin", "Tovrin");
    QCOMPARE(store.allKeys(), QStringList());
}

void TestSettingsView::characterCountInGraphemes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::newRow("ascii") << "abc" << 3;
    QTest::newRow("emoji") << QString::fromUtf8("😀") << 1;
    QTest::newRow("flag") << QString::fromUtf8("🇫🇷") << 1;
    QTest::newRow("family with joiners") << QString::fromUtf8("👩‍👩‍👧") << 1;
    QTest::newRow("skin tone") << QString::fromUtf8("👍🏽") << 1;
    QTest::newRow("combining accent") << QString::fromUtf8("e\u0301") << 1;
    QTest::newRow("line end pair") << "a\r\nb" << 3;
    QTest::newRow("mixed") << QString::fromUtf8("Hi 😀🇫🇷!") << 6;
    QTest::newRow("two emoji") << QString::fromUtf8("😀😀") << 2;
    QTest::newRow("emoji flag") << QString::fromUtf8("😀🇫🇷") << 2;
    QTest::newRow("letter flag") << QString::fromUtf8("a🇫🇷") << 2;
    QTest::newRow("flag letter") << QString::fromUtf8("🇫🇷a") << 2;
    QTest::newRow("emoji, two flags") << QString::fromUtf8("😀🇫🇷🇩🇪") << 3;
    QTest::newRow("three indicators") << QString::fromUtf8("🇫🇷🇩") << 2;
    QTest::newRow("empty") << "" << 0;
}

void TestSettingsView::characterCountInGraphemes()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QCOMPARE(GraphemeCounter::count(text), count);
}

void TestSettingsView::typingWritesThroughAtOnce()
{
    open();
    QQuickItem *area = at("resume")->property("area").value<QQuickItem *>();
    QVERIFY(area);
    type(area, "Jane");
    QCOMPARE(m_h->settings.resume(), QStringLiteral("Jane"));
    QCOMPARE(AppSettings().resume(), QStringLiteral("Jane")); // in the store, not only in the view
    QCOMPARE(at("resumeCount")->property("text").toString(), QStringLiteral("4 characters"));
    // An emoji pasted in counts once.
    QMetaObject::invokeMethod(area, "insert", Q_ARG(int, 4), Q_ARG(QString, QString::fromUtf8(" 😀")));
    QCOMPARE(m_h->settings.resume(), QString::fromUtf8("Jane 😀"));
    QCOMPARE(at("resumeCount")->property("text").toString(), QStringLiteral("6 characters"));

    QQuickItem *job = at("jobDescription")->property("area").value<QQuickItem *>();
    type(job, "Staff engineer");
    QCOMPARE(m_h->settings.jobDescription(), QStringLiteral("Staff engineer"));
    QQuickItem *extra = at("extraInstructions")->property("area").value<QQuickItem *>();
    type(extra, "Be brief");
    QCOMPARE(m_h->settings.extraInstructions(), QStringLiteral("Be brief"));

    // A change made elsewhere shows at once.
    AppSettings().setResume(QStringLiteral("From elsewhere"));
    QCOMPARE(area->property("text").toString(), QStringLiteral("From elsewhere"));
}

static QFileDialog *openDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

void TestSettingsView::importReplacesOrKeepsTheResume()
{
    QTemporaryDir dir;
    PdfFixture::write(dir.filePath("cv.pdf"), {QStringLiteral("Jane Doe"), QStringLiteral("Ten years of C++")});
    m_h->settings.setResume(QStringLiteral("Old resume"));
    open();

    click(at("importResume"));
    QTRY_VERIFY(openDialog());
    openDialog()->reject(); // cancelled
    QTRY_VERIFY(!openDialog());
    QTest::qWait(100);
    QCOMPARE(m_h->settings.resume(), QStringLiteral("Old resume"));

    click(at("importResume"));
    QTRY_VERIFY(openDialog());
    QFileDialog *dialog = openDialog();
    dialog->setDirectory(dir.path());
    // What a user does: types the name into the focused file-name field.
    QLineEdit *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name);
    name->setText("cv.pdf");
    QTRY_COMPARE(dialog->selectedFiles(), QStringList(dir.filePath("cv.pdf")));
    QMetaObject::invokeMethod(dialog, "accept");
    QTRY_COMPARE(m_h->settings.resume(), QStringLiteral("Jane Doe\nTen years of C++"));
    QCOMPARE(at("resumeCount")->property("text").toString(), QStringLiteral("25 characters"));
}

void TestSettingsView::opacityFollowsTheSliderLive()
{
    open();
    showTab("behaviourTab");
    QQuickItem *slider = at("overlayOpacity");
    const QPointF handle = slider->property("handle").value<QQuickItem *>()->mapToScene(
        QPointF(slider->property("handle").value<QQuickItem *>()->width() / 2,
                slider->property("handle").value<QQuickItem *>()->height() / 2));
    const int y = int(handle.y());
    QTest::mousePress(window(), Qt::LeftButton, {}, handle.toPoint());
    QList<double> seen;
    for (int x = int(handle.x()); x > int(slider->mapToScene(QPointF(0, 0)).x()) - 60; x -= 15) {
        QTest::mouseMove(window(), QPoint(x, y));
        seen << m_h->settings.overlayOpacity();
    }
    const int appliedWhileDragging = m_applied;
    QTest::mouseRelease(window(), Qt::LeftButton, {}, QPoint(int(slider->mapToScene(QPointF(0, 0)).x()) - 60, y));
    // Written and re-applied while dragging, not only at the end; never below 0.4.
    QVERIFY2(appliedWhileDragging >= 3, qPrintable(QString::number(appliedWhileDragging)));
    QVERIFY(seen.first() < 0.92);
    QCOMPARE(m_h->settings.overlayOpacity(), 0.4);
    for (double value : seen)
        QVERIFY(value >= 0.4);
    // The keyboard moves it too, and re-applies.
    slider->forceActiveFocus();
    const int before = m_applied;
    QTest::keyClick(window(), Qt::Key_Right);
    QVERIFY(m_h->settings.overlayOpacity() > 0.4);
    QCOMPARE(m_applied, before + 1);
}

void TestSettingsView::clickThroughReappliesTheOverlay()
{
    open();
    showTab("behaviourTab");
    click(at("clickThrough"));
    QVERIFY(m_h->settings.clickThrough());
    QCOMPARE(m_applied, 1);
    click(at("autoAnswer"));
    click(at("useMic"));
    QVERIFY(!m_h->settings.autoAnswer());
    QCOMPARE(m_h->settings.useMic(), true); // the harness turned it off; the click turned it on
    QCOMPARE(m_applied, 1);
    // Flipped elsewhere (the hot key): the switch follows.
    m_h->settings.setClickThrough(false);
    QVERIFY(!at("clickThrough")->property("checked").toBool());
}

void TestSettingsView::askSendsTheQuestionUntrimmed()
{
    open();
    showTab("behaviourTab");
    QQuickItem *question = at("testQuestion");
    QCOMPARE(question->property("text").toString(),
             QStringLiteral("How would you design a page for users to connect their bank account safely?"));
    click(at("ask"));
    QCOMPARE(m_overlayShown, 1);
    QTRY_COMPARE(m_h->answerRequests().size(), 1);
    QCOMPARE(m_h->answerRequests().at(0).value("question").toString(),
             QStringLiteral("How would you design a page for users to connect their bank account safely?"));

    QMetaObject::invokeMethod(question, "selectAll");
    type(question, "  Why Rust?  ");
    click(at("ask"));
    QTRY_COMPARE(m_h->answerRequests().size(), 2);
    QCOMPARE(m_h->answerRequests().at(1).value("question").toString(), QStringLiteral("  Why Rust?  "));
    QCOMPARE(m_h->c().question(), QStringLiteral("  Why Rust?  "));

    // The question survives closing the window.
    m_window->close();
    m_window->show();
    showTab("behaviourTab");
    QCOMPARE(at("testQuestion")->property("text").toString(), QStringLiteral("  Why Rust?  "));
}

// Texts long and wide enough for the scroll bars to come and go lay out without a binding loop.
void TestSettingsView::longTextsScrollWithoutBindingLoops()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("[Bb]inding loop")));
    TestUtil::isolateSettings();
    open();
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("Line %1 of a resume long enough to wrap at the width of the editor, and to scroll.").arg(i);
    for (const QString &text : {lines.join(u'\n'), QStringLiteral("short"), lines.join(u' ')}) {
        m_h->settings.setResume(text);
        m_h->settings.setJobDescription(text);
        m_h->settings.setExtraInstructions(text);
        QTest::qWait(50);
    }
    window()->resize(700, 700);
    QTest::qWait(50);
    window()->resize(520, 560);
    QTest::qWait(50);
}

void TestSettingsView::saveInterviewNotesGoesThroughTheDelegate()
{
    int saves = 0;
    AppActions::shared().onSaveInterviewNotes = [&] { ++saves; };
    open();
    showTab("behaviourTab");
    QQuickItem *button = at("saveInterviewNotes");
    QTRY_VERIFY(isShown(button));
    QCOMPARE(button->property("text").toString(), QStringLiteral("Save Interview Notes…"));
    // Inside the fixed window.
    const QPointF corner = button->mapToScene(QPointF(button->width(), button->height()));
    QVERIFY(corner.y() <= window()->height() && corner.x() <= window()->width());
    QuickTestUtil::saveScreenshot(window(), "settings-behaviour");
    click(button);
    QCOMPARE(saves, 1);
    // By keyboard as well.
    button->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Space);
    QCOMPARE(saves, 2);
    AppActions::shared().onSaveInterviewNotes = nullptr;
}

// Tab alone, from the tab bar, walks to "Text size" and "Save Interview Notes…".
void TestSettingsView::behaviourControlsReachedByTab()
{
    open();
    showTab("behaviourTab");
    QTRY_VERIFY(isShown(at("saveInterviewNotes")));
    at("behaviourTab")->forceActiveFocus();
    QStringList reached;
    for (int i = 0; i < 40 && !reached.contains(QStringLiteral("saveInterviewNotes")); ++i) {
        QTest::keyClick(window(), Qt::Key_Tab);
        for (QQuickItem *item = window()->activeFocusItem(); item; item = item->parentItem())
            if (!item->objectName().isEmpty()) {
                reached << item->objectName();
                break;
            }
    }
    QVERIFY2(reached.contains(QStringLiteral("textSize")), qPrintable(reached.join(u' ')));
    QVERIFY2(reached.contains(QStringLiteral("saveInterviewNotes")), qPrintable(reached.join(u' ')));
}

// "Text size" by keyboard: Default until changed, each choice written at once, a value written
// elsewhere shown, and one the list does not know read as Default.
void TestSettingsView::textSizePicker()
{
    TestUtil::isolateSettings();
    open();
    showTab("behaviourTab");
    QQuickItem *box = at("textSize");
    QCOMPARE(box->property("currentText").toString(), QStringLiteral("Default"));
    box->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Down);
    QCOMPARE(m_h->settings.textSize(), QStringLiteral("large"));
    QTest::keyClick(window(), Qt::Key_Down);
    QCOMPARE(m_h->settings.textSize(), QStringLiteral("larger"));
    QCOMPARE(box->property("currentText").toString(), QStringLiteral("Larger"));
    m_h->settings.setTextSize(QStringLiteral("small"));
    QCOMPARE(box->property("currentText").toString(), QStringLiteral("Small"));
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Tovrin", "Tovrin");
    store.setValue("textSize", "huge");
    QCOMPARE(m_h->settings.textSize(), QStringLiteral("default"));
}

// Both language lists, by keyboard alone: English and the interview's language until changed,
// nothing written by looking, each choice written at once, and a stored language the list cannot
// offer shown as what is heard, with a line that says so.
void TestSettingsView::languagePickers()
{
    TestUtil::isolateSettings();
    open();
    showTab("behaviourTab");
    QQuickItem *interview = at("interviewLanguage");
    QQuickItem *answer = at("answerLanguage");
    QCOMPARE(interview->property("currentText").toString(), QStringLiteral("English"));
    QCOMPARE(answer->property("currentText").toString(), QStringLiteral("The interview's language"));
    QVERIFY(!isShown(at("interviewLanguageNotice")));
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Tovrin", "Tovrin");
    QCOMPARE(store.allKeys(), QStringList());

    // Offered: every streamed language, English first; Arabic and Hebrew only for answers.
    QStringList interviewCodes, answerCodes;
    for (const QVariant &option : interview->property("model").toList())
        interviewCodes << option.toMap().value("code").toString();
    for (const QVariant &option : answer->property("model").toList())
        answerCodes << option.toMap().value("code").toString();
    QCOMPARE(interviewCodes, (QStringList{"en", "zh", "nl", "fr", "de", "hi", "it", "ja", "ko", "pt", "es"}));
    QCOMPARE(answerCodes.first(), QString());
    QVERIFY(answerCodes.contains("ar") && answerCodes.contains("he"));

    interview->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Up); // already the first: stays
    QCOMPARE(m_h->settings.interviewLanguage(), QStringLiteral("en"));
    for (int i = 0; i < 10; ++i)
        QTest::keyClick(window(), Qt::Key_Down);
    QCOMPARE(m_h->settings.interviewLanguage(), QStringLiteral("es"));
    QCOMPARE(interview->property("currentText").toString(), QStringLiteral("Español (Spanish)"));
    // Space opens the list, Escape closes it unchanged.
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_VERIFY(interview->property("popup").value<QObject *>()->property("opened").toBool());
    saveScreenshot(window(), "settings-interview-language-list");
    QTest::keyClick(window(), Qt::Key_Escape);
    QTRY_VERIFY(!interview->property("popup").value<QObject *>()->property("visible").toBool());
    QCOMPARE(m_h->settings.interviewLanguage(), QStringLiteral("es"));

    answer->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Down);
    QCOMPARE(m_h->settings.answerLanguage(), QStringLiteral("en"));
    QTest::keyClick(window(), Qt::Key_Up);
    QCOMPARE(m_h->settings.answerLanguage(), QString());
    QVERIFY(store.contains("answerLanguage"));
    saveScreenshot(window(), "settings-behaviour-languages");

    // Written elsewhere: the lists follow. An answer-only language as interview language shows
    // English, with the line saying so.
    m_h->settings.setAnswerLanguage(QStringLiteral("he"));
    QCOMPARE(answer->property("currentText").toString(), QStringLiteral("\u200Eעברית (Hebrew)"));
    m_h->settings.setInterviewLanguage(QStringLiteral("ar"));
    QCOMPARE(interview->property("currentText").toString(), QStringLiteral("English"));
    QVERIFY(isShown(at("interviewLanguageNotice")));
    QCOMPARE(at("interviewLanguageNotice")->property("text").toString(),
             QStringLiteral("Interviews are heard in English."));
    saveScreenshot(window(), "settings-behaviour-language-notice");
}

// A server that recognises speech itself names its models' languages with the grant: the list
// offers only those, says whose they are, and a stored language they lack is explained.
namespace {
QStringList names(const QVariantList &options, const char *key = "name")
{
    QStringList out;
    for (const QVariant &option : options)
        out << option.toMap().value(QLatin1String(key)).toString();
    return out;
}
bool pactl(const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    return true;
}
} // namespace

// The two device lists come from the sound server of the test environment, follow a device
// plugged in while the tab is open, and write the choice by keyboard alone.
void TestSettingsView::devicePickers()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
    TestUtil::isolateSettings();
    open();
    showTab("behaviourTab");
    QQuickItem *output = at("callAudioDevice");
    QQuickItem *mic = at("microphoneDevice");
    QTRY_COMPARE(names(output->property("model").toList()),
                 (QStringList{"", "tovrin_test_sink", "tovrin_mic_feed"}));
    QCOMPARE(names(mic->property("model").toList()), (QStringList{"", "tovrin_test_mic"}));
    QCOMPARE(output->property("currentText").toString(), QStringLiteral("Default output (follows changes)"));

    QByteArray module;
    QVERIFY(pactl({"load-module", "module-null-sink", "sink_name=late_headset",
                   "sink_properties=device.description=LateHeadset"},
                  &module));
    const auto unload = qScopeGuard([&] { pactl({"unload-module", QString::fromUtf8(module)}); });
    QTRY_VERIFY(names(output->property("model").toList(), "label").contains("LateHeadset"));

    output->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Down);
    QCOMPARE(m_h->settings.callAudioDevice(), QStringLiteral("tovrin_test_sink"));
    saveScreenshot(window(), "settings-behaviour-devices");
    QTest::keyClick(window(), Qt::Key_Up);
    QCOMPARE(m_h->settings.callAudioDevice(), QString());

    // A chosen device that is unplugged stays listed, as such.
    m_h->settings.setMicrophoneDevice(QStringLiteral("usb_mic"));
    QTRY_COMPARE(mic->property("currentText").toString(), QStringLiteral("usb_mic (not connected)"));
}

void TestSettingsView::deviceOptions_data()
{
    QTest::addColumn<bool>("outputs");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("outputs, default") << true << "" << QStringList{"Default output (follows changes)", "Speakers"};
    QTest::newRow("outputs, chosen one gone")
        << true << "headset" << QStringList{"Default output (follows changes)", "Speakers", "headset (not connected)"};
    // Monitors are no microphones; a format the server can't record is left out.
    QTest::newRow("inputs, default") << false << "" << QStringList{"Default input (follows changes)", "Built-in"};
    QTest::newRow("inputs, chosen present") << false << "builtin" << QStringList{"Default input (follows changes)", "Built-in"};
}

void TestSettingsView::deviceOptions()
{
    QFETCH(bool, outputs);
    QFETCH(QString, stored);
    QFETCH(QStringList, labels);
    SoundServerState s;
    s.answered = s.connected = true;
    s.sinks = {{"speakers", "Speakers", "speakers.monitor"}, {"nomonitor", "No monitor", ""}};
    s.sources = {{"speakers.monitor", "Monitor of Speakers", true, true, 48000, 2},
                 {"builtin", "Built-in", false, true, 48000, 2},
                 {"broken", "Broken", false, false, 0, 0}};
    const QVariantList options = outputs ? SoundDevices::outputOptions(s, stored) : SoundDevices::inputOptions(s, stored);
    QCOMPARE(names(options, "label"), labels);
}

void TestSettingsView::interviewLanguagesOfThisComputersRecogniser()
{
    // The grant is scripted before the harness's own.
    m_h.reset();
    m_h = std::make_unique<SessionHarness>([](SessionHarness &h) {
        h.settings.setInterviewLanguage(QStringLiteral("es"));
        const QString own = QStringLiteral("ws://127.0.0.1:%1").arg(h.http.url().port());
        h.http.routeJson("GET", "/stt-token", 200,
                         QJsonDocument(QJsonObject{{"token", "local"}, {"url", own}, {"languages", QJsonArray{"en"}}})
                             .toJson());
    });
    open();
    QQuickItem *interview = at("interviewLanguage");
    QCOMPARE(interview->property("count").toInt(), 11); // not asked before the tab is shown
    showTab("behaviourTab");
    QTRY_COMPARE(interview->property("count").toInt(), 1);
    QCOMPARE(interview->property("currentText").toString(),
             QStringLiteral("English (this computer's speech recogniser)"));
    QVERIFY(isShown(at("interviewLanguageNotice")));
    QCOMPARE(at("interviewLanguageNotice")->property("text").toString(),
             QStringLiteral("This computer's speech recogniser has no Spanish; interviews are heard in English."));
    saveScreenshot(window(), "settings-behaviour-local-recogniser-notice");
    // Choosing what it has settles it.
    interview->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_VERIFY(interview->property("popup").value<QObject *>()->property("opened").toBool());
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_COMPARE(m_h->settings.interviewLanguage(), QStringLiteral("en"));
    QVERIFY(!isShown(at("interviewLanguageNotice")));
    saveScreenshot(window(), "settings-behaviour-local-recogniser");
    // The answer language is the model's business, not the recogniser's: every one stays.
    QCOMPARE(at("answerLanguage")->property("count").toInt(), 14);
}

void TestSettingsView::accountShownEachTimeTheTabOpens()
{
    m_h->http.routeJson("GET", "/me", 200, R"({"email":"jane@example.com","minutesUsed":12,"minutesLimit":600})");
    m_h->http.routeJson("GET", "/me", 200, R"({"email":"jane@example.com","minutesUsed":13,"minutesLimit":600})");
    open();
    QCOMPARE(m_h->http.requests("/me").size(), 0); // not before the tab is shown
    showTab("accountTab");
    QVERIFY(isShown(at("accountBusy")));
    QTRY_VERIFY(isShown(at("accountMinutes")));
    QVERIFY(!isShown(at("accountBusy")));
    QCOMPARE(at("accountEmail")->property("text").toString(), QStringLiteral("jane@example.com"));
    QCOMPARE(at("accountMinutes")->property("text").toString(), QStringLiteral("12 of 600 min"));
    QCOMPARE(at("version")->property("text").toString(), Config::appVersion());

    showTab("youTab");
    showTab("accountTab");
    QTRY_COMPARE(at("accountMinutes")->property("text").toString(), QStringLiteral("13 of 600 min"));
    QCOMPARE(m_h->http.requests("/me").size(), 2);
    QCOMPARE(m_h->http.requests("/me").first().header("authorization"), QByteArray("Bearer session-token"));
}

void TestSettingsView::accountOffline()
{
    open();
    {
        // Nothing listens at the server's address any more.
        LoopbackHttpServer gone;
        qputenv("TOVRIN_SERVER", gone.url().toEncoded());
    }
    showTab("accountTab");
    QTRY_VERIFY(isShown(at("accountError")));
    QCOMPARE(at("accountError")->property("text").toString(),
             QStringLiteral("Can't reach Tovrin. Check your internet connection."));
    QVERIFY(!isShown(at("accountBusy")));
    QVERIFY(!isShown(at("accountMinutes")));

    // Back online: the account replaces the message.
    qputenv("TOVRIN_SERVER", m_h->http.url().toEncoded());
    m_h->http.routeJson("GET", "/me", 200, R"({"email":"jane@example.com","minutesUsed":12,"minutesLimit":600})");
    showTab("youTab");
    showTab("accountTab");
    QTRY_VERIFY(isShown(at("accountMinutes")));
    QVERIFY(!isShown(at("accountError")));
}

void TestSettingsView::signOutGoesThroughTheDelegate()
{
    open();
    showTab("accountTab");
    click(at("signOut"));
    QCOMPARE(m_signedOut, 1);
    // Not pressed here: a check by hand ends in a modal alert; the updater's own tests drive it.
    QVERIFY(isShown(at("checkForUpdates")));
}

void TestSettingsView::signedOutOffersSignIn()
{
    int signIn = 0;
    AppActions::shared().onSignIn = [&] { ++signIn; };
    open();
    showTab("accountTab");
    QVERIFY(isShown(at("signOut")));
    QVERIFY(!isShown(at("signIn")));
    // The token goes (signed out elsewhere, or refused by the server): the tab follows at once.
    qunsetenv("TOVRIN_TOKEN");
    Q_EMIT m_h->backend.signedInChanged();
    QTRY_VERIFY(isShown(at("signIn")));
    QVERIFY(!isShown(at("signOut")));
    QVERIFY(!isShown(at("accountError")));
    QVERIFY(isShown(at("signedOutText")));
    click(at("signIn"));
    QCOMPARE(signIn, 1);
    AppActions::shared().onSignIn = nullptr;
}

void TestSettingsView::phoneControlsOnTheAccountTab()
{
    int pairings = 0, forgets = 0;
    AppActions::shared().onShowCompanion = [&] { ++pairings; };
    AppActions::shared().onForgetPairedDevices = [&] { ++forgets; };
    m_h->settings.setAnswersOn(QStringLiteral("screen"));
    open();
    showTab("accountTab");
    QQuickItem *screen = at("answersOn-screen");
    QTRY_VERIFY(isShown(screen));
    QVERIFY(screen->property("checked").toBool());
    QVERIFY(!at("answersOn-phone")->property("checked").toBool());
    QVERIFY(!isShown(at("answersOnNote")));
    // By keyboard: focus the choice, press Space.
    at("answersOn-phone")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Space);
    QTRY_COMPARE(m_h->settings.answersOn(), QStringLiteral("phone"));
    QVERIFY(!screen->property("checked").toBool());
    QTRY_VERIFY(isShown(at("answersOnNote")));
    QuickTestUtil::saveScreenshot(window(), "settings-account-phone");
    click(at("showCompanion"));
    click(at("forgetPairedDevices"));
    QCOMPARE(pairings, 1);
    QCOMPARE(forgets, 1);
    // Every control still fits the fixed window.
    for (const char *name : {"showCompanion", "forgetPairedDevices", "signOut", "checkForUpdates"}) {
        QQuickItem *button = at(name);
        const QPointF corner = button->mapToScene(QPointF(button->width(), button->height()));
        QVERIFY2(corner.y() <= window()->height() && corner.x() <= window()->width(), name);
    }
    AppActions::shared().onShowCompanion = nullptr;
    AppActions::shared().onForgetPairedDevices = nullptr;
}

void TestSettingsView::editingMenu()
{
    m_h->settings.setResume(QStringLiteral("Jane Doe"));
    open();
    QQuickItem *area = at("resume")->property("area").value<QQuickItem *>();
    QObject *menu = at("resume")->property("editMenu").value<QObject *>();
    QVERIFY(menu);
    click(area, Qt::RightButton);
    QTRY_VERIFY(menu->property("opened").toBool());
    QStringList titles;
    for (QQuickItem *entry : itemsOfClass(menu->property("contentItem").value<QQuickItem *>(), "QQuickMenuItem"))
        titles << entry->property("text").toString();
    QCOMPARE(titles, QStringList({"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
    QMetaObject::invokeMethod(menu, "close");
    QTRY_VERIFY(!menu->property("visible").toBool());

    // Select All, then Copy, from the menu the Menu key opens.
    area->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    auto trigger = [&](const QString &title) {
        for (QQuickItem *entry : itemsOfClass(menu->property("contentItem").value<QQuickItem *>(), "QQuickMenuItem"))
            if (entry->property("text").toString() == title)
                click(entry);
    };
    trigger("Select All");
    QCOMPARE(area->property("selectedText").toString(), QStringLiteral("Jane Doe"));
    QTest::keyClick(window(), Qt::Key_Menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    trigger("Copy");
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Jane Doe"));
    QTest::keyClick(window(), Qt::Key_Menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    trigger("Cut");
    QCOMPARE(m_h->settings.resume(), QString());
    QTest::keyClick(window(), Qt::Key_Menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    trigger("Undo");
    QCOMPARE(m_h->settings.resume(), QStringLiteral("Jane Doe"));
}

void TestSettingsView::everyControlTabReachableAndNamed()
{
    m_h->http.routeJson("GET", "/me", 200, R"({"email":"jane@example.com","minutesUsed":12,"minutesLimit":600})");
    open();
    QVERIFY(checkKeyboardAndNames(window()));
    showTab("behaviourTab");
    QVERIFY(checkKeyboardAndNames(window()));
    showTab("accountTab");
    QTRY_VERIFY(isShown(at("accountMinutes")));
    QVERIFY(checkKeyboardAndNames(window()));
}

void TestSettingsView::ctrlWClosesAndCtrlQQuits()
{
    open();
    QSignalSpy quit(&UiEngine::shared(), &QQmlEngine::quit);
    // From a text field too: neither is an editing key.
    at("resume")->property("area").value<QQuickItem *>()->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quit.size(), 1);
    QVERIFY(window()->isVisible());
    QSignalSpy closed(m_window.get(), &QmlWindow::closed);
    QTest::keyClick(window(), Qt::Key_W, Qt::ControlModifier);
    QTRY_COMPARE(closed.size(), 1);
    QVERIFY(!window()->isVisible());
}

QTEST_MAIN(TestSettingsView)
#include "test_settings_view.moc"
