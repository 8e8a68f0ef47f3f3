#include "app/AppDelegate.h"
#include "common/Shortcuts.h"
#include "desktop/HotKeys.h"
#include "desktop/HotKeyBackend.h"
#include "desktop/tray/TrayIcon.h"
#include "desktop/tray/TrayMenu.h"
#include "backend/BackendClient.h"
#include "support/DelegateHarness.h"
#include "support/TestUtil.h"
#include "ui/common/AppActions.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "support/SmallDisk.h"
#include "ui/overlay/AnswerHistory.h"
#include "ui/overlay/OverlayPanel.h"
#include "ui/settings/SettingsWindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records what the delegate registers; the real back ends have tests of their own.
class RecordingBackend : public HotKeyBackend {
public:
    QList<HotKeySpec> added;
    bool desktopHasNone = false;
    void add(const HotKeySpec &spec) override
    {
        added << spec;
        // Once, as the real back ends do.
        if (desktopHasNone && onUnavailable && added.size() == 1)
            onUnavailable();
    }
};

DelegateHarness::Options signedInAndOnboarded()
{
    return {};
}

} // namespace

class TestAppDelegate : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void launchSequence_data();
    void launchSequence();
    void launchRegistersTheShortcutsAndStartsUpdateChecks();
    void noShortcutsIsToldWithTheCommands();
    void closingTheLastWindowLeavesTheTaskbar();
    void finishingOnboardingShowsTheOverlay();
    void viewsReachTheDelegateThroughAppActions();
    void signOutWhileListening();
    void answersOnThePhoneKeepTheOverlayHidden();
    void aDelegateGoneBeforeSignOutEndsIsLeftAlone();
    void quittingWhileListeningReportsTheUsage();
    void laterStartsAreHandled_data();
    void laterStartsAreHandled();
    void noTrayIsToldOnce();
    void updateOfferAndItsFailure();
    void messageBoxTextsArePlain();
    void interviewNotesGoWhereTheUserChose_data();
    void interviewNotesGoWhereTheUserChose();
    void notesFileDialog();
};

void TestAppDelegate::init()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the Secret Service of scripts/test-env.sh");
}

void TestAppDelegate::launchSequence_data()
{
    QTest::addColumn<bool>("onboarded");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("onboardingShown");
    QTest::newRow("first launch") << false << false << true;
    QTest::newRow("onboarded but signed out") << true << false << true;
    QTest::newRow("signed in but not onboarded") << false << true << true;
    QTest::newRow("onboarded and signed in") << true << true << false;
}

void TestAppDelegate::launchSequence()
{
    QFETCH(bool, onboarded);
    QFETCH(bool, signedIn);
    QFETCH(bool, onboardingShown);

    DelegateHarness h({onboarded, signedIn});
    QCOMPARE(AppDelegate::shared(), nullptr);
    h.d().start();
    QCOMPARE(AppDelegate::shared(), &h.d());

    QCOMPARE(h.d().onboardingWindow() != nullptr && h.d().onboardingWindow()->isVisible(), onboardingShown);
    QCOMPARE(h.d().overlay().isVisible(), !onboardingShown);
    // A window in the taskbar exactly when onboarding is open; never the settings.
    QCOMPARE(h.d().hasOpenWindow(), onboardingShown);
    QCOMPARE(h.d().settingsWindow(), nullptr);
    if (onboardingShown)
        QCOMPARE(h.d().onboardingWindow()->window()->title(), QStringLiteral("Tovrin"));
}

void TestAppDelegate::launchRegistersTheShortcutsAndStartsUpdateChecks()
{
    auto backend = std::make_unique<RecordingBackend>();
    RecordingBackend *recorded = backend.get();
    HotKeys hotKeys(std::move(backend));
    DelegateHarness::Options options;
    options.hotKeys = &hotKeys;
    DelegateHarness h(options);
    h.d().start();

    QStringList keys;
    QList<quint32> ids;
    for (const HotKeySpec &spec : recorded->added) {
        keys << spec.keysym;
        ids << spec.id;
    }
    QCOMPARE(keys, (QStringList{"s", "Return", "space", "k", "x", "Page_Up", "Page_Down"}));
    QCOMPARE(ids, (QList<quint32>{1, 2, 3, 4, 5, 6, 7}));
    QTRY_COMPARE(h.h().http.requests("/releases/latest.json").size(), 1); // the update checks started

    // Each press does what its row says: S listens and shows the overlay, Space hides it,
    // X inverts click-through.
    h.d().overlay().hide();
    recorded->onPressed(1);
    // Starting connects both captures to the sound server, which a busy machine answers slowly.
    QTRY_VERIFY2_WITH_TIMEOUT(h.h().c().isRunning(), qPrintable(h.h().c().noticeText()), 20000);
    QVERIFY(h.d().overlay().isVisible());
    recorded->onPressed(3);
    QTRY_VERIFY(!h.d().overlay().isVisible());
    const bool clickThrough = h.h().settings.clickThrough();
    recorded->onPressed(5);
    QTRY_COMPARE(h.h().settings.clickThrough(), !clickThrough);
    QVERIFY(h.d().overlay().window()->flags().testFlag(Qt::WindowTransparentForInput) == !clickThrough);
    h.h().c().stop();

    // PgUp and PgDown go back and forth through the answers.
    h.h().c().ask(QStringLiteral("First?"));
    h.h().c().clear();
    h.h().c().ask(QStringLiteral("Second?"));
    const AnswerHistory &history = h.d().overlay().answerHistory();
    QCOMPARE(history.question(), QStringLiteral("Second?"));
    recorded->onPressed(6);
    QTRY_COMPARE(history.question(), QStringLiteral("First?"));
    recorded->onPressed(6); // the first: nothing earlier
    recorded->onPressed(7);
    QTRY_COMPARE(history.question(), QStringLiteral("Second?"));
    QVERIFY(history.atLatest());
}

void TestAppDelegate::noShortcutsIsToldWithTheCommands()
{
    auto backend = std::make_unique<RecordingBackend>();
    backend->desktopHasNone = true;
    HotKeys hotKeys(std::move(backend));
    DelegateHarness::Options options;
    options.hotKeys = &hotKeys;
    options.trayWait = std::chrono::seconds(60); // keep the tray's own notice out of this
    DelegateHarness h(options);
    h.d().start();

    QCOMPARE(h.told.size(), 1);
    const QString text = h.told.first();
    QVERIFY(text.startsWith("System-wide shortcuts are unavailable on this desktop."));
    for (const QString &line : {"Ctrl+Alt+S:  tovrin --toggle-listening", "Ctrl+Alt+Return:  tovrin --answer-now",
                                "Ctrl+Alt+Space:  tovrin --toggle-overlay", "Ctrl+Alt+K:  tovrin --clear",
                                "Ctrl+Alt+X:  tovrin --toggle-click-through",
                                "Ctrl+Alt+PgUp:  tovrin --previous-answer", "Ctrl+Alt+PgDown:  tovrin --next-answer"})
        QVERIFY2(text.contains(line), qPrintable(line));
}

void TestAppDelegate::closingTheLastWindowLeavesTheTaskbar()
{
    DelegateHarness h({false, false});
    h.d().start();
    h.d().showSettings();
    QVERIFY(h.d().settingsWindow()->isVisible());
    QCOMPARE(h.d().settingsWindow()->window()->title(), QStringLiteral("Tovrin Settings"));

    h.d().settingsWindow()->close();
    QVERIFY(h.d().hasOpenWindow()); // onboarding is still open
    h.d().onboardingWindow()->close();
    QVERIFY(!h.d().hasOpenWindow());

    // Both are kept and come back as they were.
    QQuickWindow *settings = h.d().settingsWindow()->window();
    h.d().showSettings();
    QCOMPARE(h.d().settingsWindow()->window(), settings);
    QVERIFY(h.d().hasOpenWindow());
}

void TestAppDelegate::finishingOnboardingShowsTheOverlay()
{
    DelegateHarness h({false, true});
    h.d().start();
    QPointer<OnboardingWindow> onboarding = h.d().onboardingWindow();
    QVERIFY(onboarding);
    onboarding->finish();

    QVERIFY(h.h().settings.onboarded());
    QVERIFY(h.d().overlay().isVisible());
    QCOMPARE(h.d().onboardingWindow(), nullptr);
    QTRY_VERIFY(!onboarding); // released once the view's call returned
    QVERIFY(!h.d().hasOpenWindow());

    // The next onboarding starts afresh.
    h.d().showOnboarding();
    QVERIFY(h.d().onboardingWindow());
}

void TestAppDelegate::viewsReachTheDelegateThroughAppActions()
{
    DelegateHarness h(signedInAndOnboarded());
    h.d().start();
    AppActions &actions = AppActions::shared();

    actions.hideOverlay();
    QVERIFY(!h.d().overlay().isVisible());
    actions.showOverlay();
    QVERIFY(h.d().overlay().isVisible());
    actions.showSettings();
    QVERIFY(h.d().settingsWindow() && h.d().settingsWindow()->isVisible());
    const bool clickThrough = h.h().settings.clickThrough();
    actions.toggleClickThrough();
    QCOMPARE(h.h().settings.clickThrough(), !clickThrough);

    // Once the delegate is gone the views' calls do nothing.
    h.delegate.reset();
    actions.showSettings();
    actions.toggleClickThrough();
    QCOMPARE(h.h().settings.clickThrough(), !clickThrough);
}

void TestAppDelegate::answersOnThePhoneKeepTheOverlayHidden()
{
    DelegateHarness h(signedInAndOnboarded());
    h.h().http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    h.h().http.routeJson("POST", "/usage", 200, "{}");
    h.h().settings.setAnswersOn(QStringLiteral("phone"));
    h.d().start();
    QTRY_VERIFY(h.d().overlay().isVisible()); // not listening: the overlay shows as always

    QVERIFY(h.h().startConnected());
    QTRY_VERIFY(!h.d().overlay().isVisible());
    const TrayMenu::State listening = h.d().trayMenu().state();
    QVERIFY(listening.answersToPhone);
    QCOMPARE(TrayMenu::titles(listening).first(), QString("Stop Listening (answers on your phone)    Ctrl+Alt+S"));
    QCOMPARE(TrayMenu::toolTip(listening), QString("Tovrin is listening: answers go to your phone"));
    h.d().answerNow();
    h.d().perform(Shortcuts::Action::AnswerNow);
    QTest::qWait(100);
    QVERIFY(!h.d().overlay().isVisible());

    // On both, the overlay comes back with the next answer; back to the phone, it goes again.
    h.h().settings.setAnswersOn(QStringLiteral("both"));
    h.d().answerNow();
    QTRY_VERIFY(h.d().overlay().isVisible());
    QCOMPARE(TrayMenu::toolTip(h.d().trayMenu().state()), QString("Tovrin is listening"));
    h.h().settings.setAnswersOn(QStringLiteral("phone"));
    QTRY_VERIFY(!h.d().overlay().isVisible());
    h.h().c().stop();
    QTRY_COMPARE(TrayMenu::toolTip(h.d().trayMenu().state()), QString("Tovrin"));
}

void TestAppDelegate::signOutWhileListening()
{
    DelegateHarness h(signedInAndOnboarded());
    // The server takes its time, so the steps after it can be told apart from the stop.
    h.h().http.clearRoutes();
    h.h().http.route(
        "POST", "/auth/signout",
        LoopbackHttpServer::Script().delay(300).body("").raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"));
    h.h().http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    h.h().http.routeJson("POST", "/usage", 200, "{}");
    h.d().start();
    h.d().showSettings();
    QVERIFY(h.h().startConnected());

    QStringList steps;
    connect(h.h().controller.get(), &SessionController::isRunningChanged, this, [&] {
        if (!h.h().c().isRunning())
            steps << "stopped" + QString(h.h().http.requests("/auth/signout").isEmpty() ? "" : " after the server");
    });
    connect(h.d().settingsWindow()->window(), &QWindow::visibleChanged, this, [&](bool visible) {
        if (!visible)
            steps << "settings closed";
    });
    connect(&h.d().overlay(), &OverlayPanel::visibleChanged, this, [&](bool visible) {
        if (!visible)
            steps << "overlay hidden";
    });
    QSignalSpy signedOut(&h.d(), &AppDelegate::signedOut);

    h.d().signOut();
    QCOMPARE(steps, QStringList{"stopped"});
    QVERIFY(h.d().settingsWindow()->isVisible()); // until the server has answered
    QTRY_COMPARE(signedOut.size(), 1);
    if (h.d().onboardingWindow() && h.d().onboardingWindow()->isVisible())
        steps << "onboarding shown";

    QCOMPARE(steps, (QStringList{"stopped", "settings closed", "overlay hidden", "onboarding shown"}));
    QCOMPARE(h.h().http.requests("/auth/signout").size(), 1);
    QVERIFY(!h.h().backend.isSignedIn());
    QVERIFY(!h.h().settings.onboarded());
    QCOMPARE(h.d().trayMenu().state().signedIn, false);
}

void TestAppDelegate::aDelegateGoneBeforeSignOutEndsIsLeftAlone()
{
    DelegateHarness h(signedInAndOnboarded());
    h.h().http.clearRoutes();
    h.h().http.route("POST", "/auth/signout",
                     LoopbackHttpServer::Script().delay(200).raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"));
    h.d().start();
    h.d().signOut();
    h.delegate.reset();
    QTRY_COMPARE(h.h().http.requests("/auth/signout").size(), 1);
    QTRY_VERIFY(!h.h().backend.isSignedIn());
    QTest::qWait(100);
    QVERIFY(h.h().settings.onboarded()); // the rest of sign-out belonged to the delegate
}

void TestAppDelegate::quittingWhileListeningReportsTheUsage()
{
    DelegateHarness h(signedInAndOnboarded());
    h.d().start();
    QVERIFY(h.h().startConnected());
    // A second and a half of system audio (16 kHz, 16-bit mono).
    QVERIFY(TestUtil::await(h.h().system->deliver(QByteArray(48000, '\0'))));
    QVERIFY(SessionHarness::drainMainThread());

    h.d().aboutToQuit();
    // Back from the about-to-quit handler, the report has reached the server: no event loop
    // runs after it in a real quit.
    QVERIFY(!h.h().c().isRunning());
    const QList<double> reports = h.h().usageReports();
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports.first() >= 1.0, qPrintable(QString::number(reports.first())));
}

void TestAppDelegate::laterStartsAreHandled_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("overlay");
    QTest::addColumn<bool>("onboarding");
    QTest::newRow("no arguments, signed in: the overlay") << true << QStringList{"tovrin"} << false << true << false;
    QTest::newRow("no arguments, signed out: onboarding") << false << QStringList{"tovrin"} << false << false << true;
    QTest::newRow("unknown argument shows it") << true << QStringList{"tovrin", "--nonsense"} << false << true << false;
    QTest::newRow("--toggle-listening") << true << QStringList{"tovrin", "--toggle-listening"} << true << true << false;
    QTest::newRow("--toggle-overlay") << true << QStringList{"tovrin", "--toggle-overlay"} << false << true << false;
    QTest::newRow("--answer-now") << true << QStringList{"tovrin", "--answer-now"} << false << true << false;
}

void TestAppDelegate::laterStartsAreHandled()
{
    QFETCH(bool, signedIn);
    QFETCH(QStringList, arguments);
    QFETCH(bool, running);
    QFETCH(bool, overlay);
    QFETCH(bool, onboarding);

    DelegateHarness h({true, signedIn});
    h.d().start();
    // Everything hidden, as after the user put the application away.
    h.d().overlay().hide();
    if (h.d().onboardingWindow())
        h.d().onboardingWindow()->close();

    h.d().handleRequest(arguments);
    QCOMPARE(h.h().c().isRunning(), running);
    QCOMPARE(h.d().overlay().isVisible(), overlay);
    QCOMPARE(h.d().onboardingWindow() && h.d().onboardingWindow()->isVisible(), onboarding);
    h.h().c().stop();
}

void TestAppDelegate::noTrayIsToldOnce()
{
    // The offscreen platform has no tray of any kind.
    DelegateHarness::Options options;
    options.trayWait = std::chrono::milliseconds(50);
    DelegateHarness h(options);
    h.d().start();
    QTRY_VERIFY(h.d().trayIcon().exists());
    QTest::qWait(100);
    QCOMPARE(h.told, QStringList{AppDelegate::noTrayText()});
    QVERIFY(AppDelegate::noTrayText().contains("gnome-shell-extension-appindicator"));
    // Still fully usable without it: the overlay's gear opens the settings.
    QVERIFY(h.d().overlay().isVisible());
    AppActions::shared().showSettings();
    QVERIFY(h.d().settingsWindow()->isVisible());
}

// A newer release is offered with its notes and the two buttons; "Later" starts nothing, and an
// install that fails (the server has no such archive) ends in "Update failed" with the reason.
void TestAppDelegate::updateOfferAndItsFailure()
{
    DelegateHarness::Options options;
    options.trayWait = std::chrono::seconds(60); // keep the tray's own notice out of this
    DelegateHarness h(options);
    h.h().http.routeJson("GET", "/releases/latest.json", 200,
                         R"({"version":"99.0","zip":"releases/Tovrin.zip","sha256":"00","notes":"<b>Faster</b>"})");
    h.d().start();
    QTRY_COMPARE(h.messages.size(), 1);
    const AppDelegate::Message offer = h.messages.first();
    QCOMPARE(offer.text, QStringLiteral("Tovrin 99.0 is available"));
    QCOMPARE(offer.details, QStringLiteral("<b>Faster</b>\n\nTovrin will restart to finish updating."));
    QCOMPARE(offer.buttons, (QStringList{"Install Update", "Later"}));

    offer.answered(QStringLiteral("Later"));
    QTest::qWait(200);
    QCOMPARE(h.messages.size(), 1);
    offer.answered(QStringLiteral("Install Update"));
    QTRY_COMPARE(h.messages.size(), 2);
    QCOMPARE(h.messages[1].text, QStringLiteral("Update failed"));
    QCOMPARE(h.messages[1].details, QStringLiteral("The download was damaged. Try again later."));
    QCOMPARE(h.h().http.requests("/releases/Tovrin.zip").size(), 1);
}

// Production's message box: texts from outside stay plain text, the first button is the default,
// and the answer names the button pressed.
void TestAppDelegate::messageBoxTextsArePlain()
{
    QString answer = "none";
    QWidget *shown = AppDelegate::showMessageBox(
        {"Tovrin", "<i>Tovrin 2 is available</i>", "<b>Notes</b>", {"Install Update", "Later"},
         [&](const QString &button) { answer = button; }});
    auto *box = qobject_cast<QMessageBox *>(shown);
    QVERIFY(box && box->isVisible() && !box->isModal());
    QCOMPARE(box->textFormat(), Qt::PlainText);
    auto *details = box->findChild<QLabel *>("qt_msgbox_informativelabel");
    QVERIFY(details);
    QCOMPARE(details->textFormat(), Qt::PlainText);
    QCOMPARE(details->text(), QStringLiteral("<b>Notes</b>"));
    QCOMPARE(box->defaultButton()->text(), QStringLiteral("Install Update"));
    QCOMPARE(box->escapeButton()->text(), QStringLiteral("Later"));
    // The default answer is filled with the accent; the other stays plain.
    const auto middle = [](QWidget *button) {
        const QImage image = button->grab().toImage();
        return image.pixelColor(image.width() / 8, image.height() / 2);
    };
    QTRY_VERIFY(box->defaultButton()->isVisible());
    QCOMPARE(middle(box->defaultButton()), box->palette().color(QPalette::Highlight));
    QVERIFY(middle(box->escapeButton()) != box->palette().color(QPalette::Highlight));
    QDir().mkpath(QCoreApplication::applicationDirPath() + "/../screenshots");
    QVERIFY(box->grab().save(QCoreApplication::applicationDirPath() + "/../screenshots/message-box.png"));
    box->buttons().at(box->buttons().indexOf(box->defaultButton()))->click();
    QCOMPARE(answer, QStringLiteral("Install Update"));
}


void TestAppDelegate::interviewNotesGoWhereTheUserChose_data()
{
    QTest::addColumn<QString>("from");  // "tray" or "settings"
    QTest::addColumn<QString>("where"); // "folder", "read-only" or "" (cancelled)
    QTest::newRow("tray menu, a folder") << "tray"
                                         << "folder";
    QTest::newRow("settings window, a folder") << "settings"
                                               << "folder";
    QTest::newRow("a read-only folder") << "tray"
                                        << "read-only";
    QTest::newRow("cancelled") << "settings" << "";
}

// Real files: the notes read back from the folder chosen; a folder that can't be written is told,
// never reported as saved.
void TestAppDelegate::interviewNotesGoWhereTheUserChose()
{
    QFETCH(QString, from);
    QFETCH(QString, where);
    SmallDisk disk;
    if (where == "read-only" && (!disk.mount() || !disk.makeReadOnly()))
        QSKIP("needs to mount a tmpfs (root)");
    QTemporaryDir folder;

    DelegateHarness h(signedInAndOnboarded());
    h.notesPath = where == "folder"      ? folder.filePath("notes.md")
                  : where == "read-only" ? disk.path() + "/notes.md"
                                         : QString();
    h.d().start();
    QVERIFY(h.h().startConnected());
    QVERIFY(h.h().commitLine(TranscriptLine::Speaker::Interviewer, QStringLiteral("Hello and welcome")));
    h.h().c().ask(QStringLiteral("What is a *heap*?"));
    h.h().c().stop();
    h.told.clear();
    h.messages.clear();

    if (from == "tray") {
        QAction *row = nullptr;
        for (QAction *action : h.d().trayMenu().menu()->actions())
            if (action->text() == QStringLiteral("Save Interview Notes…"))
                row = action;
        QVERIFY(row);
        row->trigger();
    } else {
        AppActions::shared().saveInterviewNotes(); // the settings window's button
    }

    QCOMPARE(h.notesOffered.size(), 1);
    QVERIFY2(QFileInfo(h.notesOffered.first()).fileName().startsWith("Interview notes "),
             qPrintable(h.notesOffered.first()));
    if (where.isEmpty()) {
        QVERIFY(h.messages.isEmpty());
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
        return;
    }
    QCOMPARE(h.messages.size(), 1);
    const AppDelegate::Message told = h.messages.first();
    QFile file(h.notesPath);
    if (where == "read-only") {
        QCOMPARE(told.text, QStringLiteral("Interview notes not saved"));
        QVERIFY2(told.details.contains("Read-only file system"), qPrintable(told.details));
        QVERIFY(!file.exists());
        return;
    }
    QCOMPARE(told.text, QStringLiteral("Interview notes saved"));
    QCOMPARE(told.details, QStringLiteral("Saved to \u201c") + h.notesPath + QStringLiteral("\u201d."));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString notes = QString::fromUtf8(file.readAll());
    QVERIFY2(notes.startsWith("# Interview notes\n"), qPrintable(notes));
    QVERIFY2(notes.contains("### 1. What is a \\*heap\\*?\n"), qPrintable(notes));
    QVERIFY2(notes.contains("): Hello and welcome\n"), qPrintable(notes));
}

// Production's chooser: one save dialog above everything, offering the name in its folder; what
// the user accepts comes back with the Markdown suffix.
void TestAppDelegate::notesFileDialog()
{
    QTemporaryDir folder;
    QStringList chosen;
    const auto findDialogs = [] {
        QList<QFileDialog *> found;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
                found << dialog;
        return found;
    };
    AppDelegate::showNotesFileDialog(folder.filePath("Interview notes 2025-03-01 0930.md"),
                                     [&](const QString &path) { chosen << path; });
    AppDelegate::showNotesFileDialog(folder.filePath("again.md"), [&](const QString &path) { chosen << path; });
    QTRY_COMPARE(findDialogs().size(), 1);
    QFileDialog *dialog = findDialogs().first();
    QVERIFY(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
    dialog->selectFile(QStringLiteral("mine"));
    QMetaObject::invokeMethod(dialog, "accept");
    QTRY_COMPARE(chosen.size(), 1);
    QCOMPARE(QFileInfo(chosen.first()).fileName(), QStringLiteral("mine.md"));
    QTRY_VERIFY(findDialogs().isEmpty());
}

QTEST_MAIN(TestAppDelegate)
#include "test_app_delegate.moc"
