// test-locks: secrets pulse
#include "backend/BackendClient.h"
#include "backend/Keychain.h"
#include "session/AppSettings.h"
#include "support/LoopbackHttpServer.h"
#include "support/PdfFixture.h"
#include "support/QuickTestUtil.h"
#include "support/TestUtil.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/onboarding/SignInFlow.h"

#include <QApplication>
#include <QRegularExpression>
#include <QFont>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace QuickTestUtil;
using Script = LoopbackHttpServer::Script;

class TestOnboardingView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void firstStepFollowsSignIn_data();
    void firstStepFollowsSignIn();
    void welcomePromisesOnlyWhatTheDesktopConfirmed();
    void signInBothPhases();
    void serverMessagesShownVerbatim_data();
    void serverMessagesShownVerbatim();
    void returnSendsWhateverTheButtonsSay();
    void codeButtonCountsNumericCharacters_data();
    void codeButtonCountsNumericCharacters();
    void addressTrimmedOfSpacesAndTabsOnly();
    void differentEmailKeepsAddressAndMessage();
    void stateSurvivesClosingTheWindow();
    void permissionCardsFollowTheSoundServer();
    void permissionCardsChangeAfterFirstPress();
    void pollingOnlyWhileShown();
    void longTextsScrollWithoutBindingLoops();
    void droppedFiles_data();
    void droppedFiles();
    void readyStepListsShortcutsAndFinishes();
    void everyControlTabReachableAndNamed();

private:
    // Builds the window (signed in or not) and shows it.
    void open(bool signedIn);
    QQuickItem *at(const QString &name) { return item(m_window->window(), name); }
    QQuickWindow *window() { return m_window->window(); }
    int litBars();
    void goToStep(int step) { window()->setProperty("step", step); }
    void drop(const QList<QUrl> &urls);
    QString path(const QString &name) const { return m_files.filePath(name); }

    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<BackendClient> m_backend;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<OnboardingWindow> m_window;
    int m_finished = 0;
    QTemporaryDir m_files;
};

void TestOnboardingView::init()
{
    TestUtil::isolateSettings();
    Keychain::remove();
    qunsetenv("TOVRIN_TOKEN");
    m_server = std::make_unique<LoopbackHttpServer>();
    qputenv("TOVRIN_SERVER", m_server->url().toEncoded());
    m_backend = std::make_unique<BackendClient>();
    m_settings = std::make_unique<AppSettings>();
    m_finished = 0;
}

void TestOnboardingView::cleanup()
{
    m_window.reset();
    m_backend.reset();
    m_server.reset();
    m_settings.reset();
    Keychain::remove();
    qunsetenv("TOVRIN_TOKEN");
}

void TestOnboardingView::open(bool signedIn)
{
    if (signedIn)
        qputenv("TOVRIN_TOKEN", "session-token");
    m_window = std::make_unique<OnboardingWindow>(*m_settings, *m_backend, [this] { ++m_finished; });
    QVERIFY(m_window->window());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
}

int TestOnboardingView::litBars()
{
    int lit = 0;
    for (int i = 0; i < 4; ++i)
        lit += at("bar" + QString::number(i))->property("lit").toBool() ? 1 : 0;
    return lit;
}

void TestOnboardingView::firstStepFollowsSignIn_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("shownStep");
    QTest::addColumn<int>("bars");
    QTest::newRow("signed out") << false << "signInStep" << 1;
    QTest::newRow("signed in, not onboarded") << true << "permissionsStep" << 2;
}

void TestOnboardingView::firstStepFollowsSignIn()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, shownStep);
    QFETCH(int, bars);
    open(signedIn);
    QVERIFY(isShown(at(shownStep)));
    QCOMPARE(litBars(), bars);
    QCOMPARE(window()->title(), QStringLiteral("Tovrin"));
    // Sized to the step: nothing left empty under its last control, nothing cut off.
    QCOMPARE(window()->width(), 560);
    QQuickItem *step = at(shownStep);
    QQuickItem *main = step->findChild<QQuickItem *>("mainButton");
    const auto contentBottom = [&] {
        return isShown(main) ? main->mapToScene({0, main->height()}).y()
                             : step->mapToScene({0, step->implicitHeight()}).y();
    };
    QTRY_VERIFY2(contentBottom() <= window()->height() - 24 && contentBottom() >= window()->height() - 40,
                 qPrintable(QStringLiteral("%1 of %2").arg(contentBottom()).arg(window()->height())));
    // So is every later step, once it shows.
    for (const char *later : {"resumeStep", "readyStep"}) {
        goToStep(QString(later) == "resumeStep" ? 2 : 3);
        QQuickItem *button = at(later)->findChild<QQuickItem *>("mainButton");
        QTRY_VERIFY2(std::abs(button->mapToScene({0, button->height()}).y() - (window()->height() - 32)) < 1,
                     qPrintable(QStringLiteral("%1: %2 of %3")
                                    .arg(later)
                                    .arg(button->mapToScene({0, button->height()}).y())
                                    .arg(window()->height())));
    }
    goToStep(signedIn ? 1 : 0);

    // Chosen once: signing in or out later does not move the flow.
    qputenv("TOVRIN_TOKEN", signedIn ? "" : "token");
    window()->hide();
    m_window->show();
    QVERIFY(isShown(at(shownStep)));
}

// "Only you can see it." only where the desktop confirmed hiding from capture.
void TestOnboardingView::welcomePromisesOnlyWhatTheDesktopConfirmed()
{
    open(false);
    const auto welcome = [&] { return at("welcomeText")->property("text").toString(); };
    QVERIFY2(welcome().endsWith("Keep it out of what you share: share the call's window or tab, not your whole screen."),
             qPrintable(welcome()));
    QVERIFY(!welcome().contains("Only you"));
    m_window->setHiddenFromCapture(true);
    QVERIFY2(welcome().endsWith("Only you can see it."), qPrintable(welcome()));
    m_window->setHiddenFromCapture(false);
    QVERIFY(!welcome().contains("Only you"));
}

void TestOnboardingView::signInBothPhases()
{
    m_server->routeJson("POST", "/auth/start", 200, R"({"devCode":"424242"})");
    m_server->routeJson("POST", "/auth/verify", 200, R"({"token":"fresh-token","email":"jane@example.com"})");
    open(false);

    // The address field has the focus at once.
    QQuickItem *email = at("emailField");
    QTRY_VERIFY(email->hasActiveFocus());
    QVERIFY(!at("sendCodeButton")->isEnabled());
    keys(window(), "  Jane.Doe@Example.COM ");
    QVERIFY(at("sendCodeButton")->isEnabled());
    click(at("sendCodeButton"));

    QTRY_VERIFY(isShown(at("codeField")));
    QCOMPARE(m_server->requests("/auth/start").size(), 1);
    QCOMPARE(m_server->requests("/auth/start").first().json().value("email").toString(),
             QStringLiteral("Jane.Doe@Example.COM")); // trimmed, case as typed
    QCOMPARE(at("codePrompt")->property("text").toString(),
             QStringLiteral("Enter the 6-digit code we sent to   Jane.Doe@Example.COM "));
    QVERIFY(isShown(at("devCode")));
    QCOMPARE(at("devCode")->property("text").toString(), QStringLiteral("424242"));
    // Large, beside the field it is typed into.
    QQuickItem *codeField = at("codeField");
    QQuickItem *devCode = at("devCode");
    QVERIFY(devCode->mapToScene({0, 0}).x() >= codeField->mapToScene({codeField->width(), 0}).x());
    QCOMPARE(devCode->property("font").value<QFont>().pointSize(), codeField->property("font").value<QFont>().pointSize());

    // The code field has the focus; Return sends the six digits alone.
    QTRY_VERIFY(at("codeField")->hasActiveFocus());
    keys(window(), "42 42-42");
    QVERIFY(at("verifyButton")->isEnabled());
    QTest::keyClick(window(), Qt::Key_Return);

    QTRY_VERIFY(isShown(at("permissionsStep")));
    const QJsonObject verify = m_server->requests("/auth/verify").first().json();
    QCOMPARE(verify.value("email").toString(), QStringLiteral("jane.doe@example.com"));
    QCOMPARE(verify.value("code").toString(), QStringLiteral("424242"));
    QCOMPARE(m_settings->email(), QStringLiteral("jane.doe@example.com"));
    QCOMPARE(Keychain::load(), std::optional<QString>(QStringLiteral("fresh-token")));
    QCOMPARE(litBars(), 2);
}

void TestOnboardingView::serverMessagesShownVerbatim_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong code") << QByteArray("/auth/verify") << 400
                                << QByteArray(R"({"error":"That code is wrong or has expired."})")
                                << "That code is wrong or has expired.";
    QTest::newRow("too many codes") << QByteArray("/auth/start") << 429
                                    << QByteArray(
                                           R"({"error":"Too many codes requested. Try again in a few minutes."})")
                                    << "Too many codes requested. Try again in a few minutes.";
    QTest::newRow("no message of its own")
        << QByteArray("/auth/start") << 503 << QByteArray("busy") << "Tovrin's server returned an error (503).";
    QTest::newRow("code refused as 401") << QByteArray("/auth/verify") << 401 << QByteArray("{}")
                                         << "Please sign in again.";
}

void TestOnboardingView::serverMessagesShownVerbatim()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const bool atVerify = path == "/auth/verify";
    m_server->routeJson("POST", path, status, body);
    if (atVerify)
        m_server->routeJson("POST", "/auth/start", 200, "{}");
    m_settings->setEmail(QStringLiteral("jane@example.com"));
    open(false);

    QCOMPARE(at("emailField")->property("text").toString(), QStringLiteral("jane@example.com"));
    click(at("sendCodeButton"));
    if (atVerify) {
        QTRY_VERIFY(isShown(at("codeField")));
        QVERIFY(!isShown(at("devCode"))); // a production server hands back no code
        type(at("codeField"), "123456");
        click(at("verifyButton"));
    }
    QTRY_VERIFY(isShown(at("error")));
    QCOMPARE(at("error")->property("text").toString(), message);
    QCOMPARE(at("error")->property("color").value<QColor>(), QColor("#d7372f"));
    QCOMPARE(isShown(at("codeField")), atVerify); // the phase stays
    if (atVerify)
        QCOMPARE(at("codeField")->property("text").toString(), QStringLiteral("123456"));

    // The next attempt clears the message as it starts.
    m_server->clearRoutes();
    m_server->route("POST", path, Script().delay(400).raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"));
    at(atVerify ? "codeField" : "emailField")->forceActiveFocus();
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(!isShown(at("error")));
    QVERIFY(!at(atVerify ? "verifyButton" : "sendCodeButton")->isEnabled()); // busy
    QCOMPARE(at(atVerify ? "verifyButton" : "sendCodeButton")->property("text").toString(),
             atVerify ? QStringLiteral("Checking…") : QStringLiteral("Sending…"));
}

void TestOnboardingView::returnSendsWhateverTheButtonsSay()
{
    m_server->route("POST", "/auth/start", Script().delay(300).raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"));
    open(false);
    QTRY_VERIFY(at("emailField")->hasActiveFocus());
    keys(window(), "not-an-address");
    QVERIFY(!at("sendCodeButton")->isEnabled());
    QTest::keyClick(window(), Qt::Key_Return);
    QTest::keyClick(window(), Qt::Key_Return); // again, while the first is in flight
    QTRY_COMPARE(m_server->requests("/auth/start").size(), 2);
    QCOMPARE(m_server->requests("/auth/start").first().json().value("email").toString(),
             QStringLiteral("not-an-address"));
    QTRY_VERIFY(isShown(at("codeField")));
    QTRY_VERIFY(!find(window()->contentItem(), "signInFlow")->property("busy").toBool());
}

void TestOnboardingView::codeButtonCountsNumericCharacters_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("sent");
    QTest::newRow("six digits") << "123456" << true << "123456";
    QTest::newRow("pairs with spaces") << "12 34 56" << true << "123456";
    QTest::newRow("letters around") << "a1b2c3d4e5f6" << true << "123456";
    QTest::newRow("seven digits") << "1234567" << false << "1234567";
    QTest::newRow("five digits") << "12345" << false << "12345";
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤٥٦") << true << QString::fromUtf8("١٢٣٤٥٦");
}

void TestOnboardingView::codeButtonCountsNumericCharacters()
{
    QFETCH(QString, typed);
    QFETCH(bool, enabled);
    QFETCH(QString, sent);
    SignInFlow flow;
    flow.setCode(typed);
    QCOMPARE(flow.canVerify(), enabled);
    QCOMPARE(SignInFlow::numericOnly(typed), sent);
}

void TestOnboardingView::addressTrimmedOfSpacesAndTabsOnly()
{
    // Line ends are not white space here; the server decides about them.
    QCOMPARE(SignInFlow::trimSpacesAndTabs(QStringLiteral(" \t a@b.c\n\t ")), QStringLiteral("a@b.c\n"));
    QCOMPARE(SignInFlow::trimSpacesAndTabs(QStringLiteral("\t\t")), QString());
    QCOMPARE(SignInFlow::trimSpacesAndTabs(QStringLiteral("a b")), QStringLiteral("a b"));
}

void TestOnboardingView::differentEmailKeepsAddressAndMessage()
{
    m_server->routeJson("POST", "/auth/start", 200, R"({"devCode":"111222"})");
    m_server->routeJson("POST", "/auth/verify", 400, R"({"error":"Wrong code."})");
    m_settings->setEmail(QStringLiteral("jane@example.com"));
    open(false);
    click(at("sendCodeButton"));
    QTRY_VERIFY(isShown(at("codeField")));
    type(at("codeField"), "000000");
    QTest::keyClick(window(), Qt::Key_Return);
    QTRY_VERIFY(isShown(at("error")));

    click(at("differentEmailButton"));
    QVERIFY(isShown(at("emailField")));
    QCOMPARE(at("emailField")->property("text").toString(), QStringLiteral("jane@example.com"));
    QVERIFY(isShown(at("error")));
    QTRY_VERIFY(at("emailField")->hasActiveFocus());
    click(at("sendCodeButton"));
    QTRY_VERIFY(isShown(at("codeField")));
    QCOMPARE(at("codeField")->property("text").toString(), QString()); // cleared
}

void TestOnboardingView::stateSurvivesClosingTheWindow()
{
    open(false);
    QTRY_VERIFY(at("emailField")->hasActiveFocus());
    keys(window(), "half@typed");
    m_window->close();
    QTRY_VERIFY(!window()->isVisible());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window()));
    QVERIFY(isShown(at("signInStep")));
    QCOMPARE(at("emailField")->property("text").toString(), QStringLiteral("half@typed"));
}

void TestOnboardingView::permissionCardsFollowTheSoundServer()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
    open(true);
    QQuickItem *screen = at("screenCard");
    QQuickItem *mic = at("micCard");
    // Seen by the next poll at the latest (the sound-server watch answers as it connects).
    QTRY_VERIFY(screen->property("granted").toBool());
    QTRY_VERIFY(mic->property("granted").toBool());
    QVERIFY(!isShown(qobject_cast<QQuickItem *>(find(screen, "cardButton"))));
    QVERIFY(!isShown(qobject_cast<QQuickItem *>(find(mic, "cardButton"))));
    QCOMPARE(at("permissionsStep")->property("mainButton").value<QObject *>()->property("text").toString(),
             QStringLiteral("Continue"));
    click(qobject_cast<QQuickItem *>(find(at("permissionsStep"), "mainButton")));
    QVERIFY(isShown(at("resumeStep")));
    QCOMPARE(litBars(), 3);
}

void TestOnboardingView::permissionCardsChangeAfterFirstPress()
{
    // The process keeps one watch on the sound server, so "no server" runs in a child whose
    // sound server address leads nowhere from the start.
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_NO_SOUND_SERVER")) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOVRIN_TEST_NO_SOUND_SERVER", "1");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"permissionCardsChangeAfterFirstPress"});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        return;
    }
    open(true);
    QQuickItem *screen = at("screenCard");
    QQuickItem *mic = at("micCard");
    auto button = [](QQuickItem *card) { return qobject_cast<QQuickItem *>(find(card, "cardButton")); };
    QQuickItem *step = at("permissionsStep");
    auto mainText = [&] { return qobject_cast<QQuickItem *>(find(step, "mainButton"))->property("text").toString(); };

    QVERIFY(!screen->property("granted").toBool());
    QCOMPARE(button(screen)->property("text").toString(), QStringLiteral("Allow"));
    QVERIFY(!isShown(at("restart")));
    // Refused access is "denied" once the server has answered: the microphone card then offers
    // the sound settings.
    QTRY_COMPARE(button(mic)->property("text").toString(), QStringLiteral("Open Sound Settings"));
    QVERIFY(!mic->property("granted").toBool());
    QCOMPARE(mainText(), QStringLiteral("Skip for now"));

    click(button(screen));
    QCOMPARE(button(screen)->property("text").toString(), QStringLiteral("Open Sound Settings"));
    QVERIFY(isShown(at("restart")));
    QVERIFY(isShown(at("restartButton")));
    click(button(screen)); // now opens the settings; the step stays as it is
    QCOMPARE(button(screen)->property("text").toString(), QStringLiteral("Open Sound Settings"));
    QCOMPARE(mainText(), QStringLiteral("Skip for now"));
}

void TestOnboardingView::pollingOnlyWhileShown()
{
    open(true);
    auto *timer = find(at("permissionsStep"), "pollTimer");
    QVERIFY(timer);
    QVERIFY(timer->property("running").toBool());
    m_window->close();
    QTRY_VERIFY(!timer->property("running").toBool());
    m_window->show();
    QTRY_VERIFY(timer->property("running").toBool());
    goToStep(2);
    QVERIFY(!timer->property("running").toBool());
}

void TestOnboardingView::drop(const QList<QUrl> &urls)
{
    QQuickItem *target = at("resumeDrop");
    const QPoint point = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QVERIFY(at("resumeStep")->property("dropHover").toBool());
    QDropEvent dropped(point, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &dropped);
    QVERIFY(dropped.isAccepted());
    QVERIFY(!at("resumeStep")->property("dropHover").toBool());
}

// Texts long and wide enough for the scroll bar to come and go lay out without a binding loop.
void TestOnboardingView::longTextsScrollWithoutBindingLoops()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("[Bb]inding loop")));
    open(true);
    goToStep(2);
    QTRY_VERIFY(isShown(at("resume")));
    QStringList lines;
    for (int i = 0; i < 60; ++i)
        lines << QStringLiteral("Line %1 of a resume long enough to wrap at the width of the editor, and to scroll.").arg(i);
    m_settings->setResume(lines.join(u'\n'));
    QTest::qWait(100);
    m_settings->setResume(QStringLiteral("short"));
    QTest::qWait(100);
    m_settings->setResume(lines.join(u'\n'));
    m_settings->setJobDescription(lines.mid(0, 8).join(u' '));
    QTest::qWait(100);
}

void TestOnboardingView::droppedFiles_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("resume");
    QTest::addColumn<QString>("mainButton");
    const QString before = QStringLiteral("My old resume");
    QTest::newRow("two files: the first counts") << QStringList{"cv.pdf", "notes.txt"} << "Jane Doe, engineer"
                                                 << "Continue";
    QTest::newRow("text file") << QStringList{"notes.txt"} << "  notes kept as typed\n"
                               << "Continue";
    QTest::newRow("scan without text empties the resume") << QStringList{"scan.pdf"} << ""
                                                          << "Skip for now";
    QTest::newRow("corrupt pdf leaves it") << QStringList{"broken.pdf", "notes.txt"} << before << "Continue";
    QTest::newRow("50 MB file leaves it") << QStringList{"huge.txt"} << before << "Continue";
    QTest::newRow("removed file leaves it") << QStringList{"gone.txt"} << before << "Continue";
    QTest::newRow("no urls leaves it") << QStringList{} << before << "Continue";
}

void TestOnboardingView::droppedFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QString, resume);
    QFETCH(QString, mainButton);
    PdfFixture::write(path("cv.pdf"), {QStringLiteral("Jane Doe, engineer")});
    PdfFixture::write(path("scan.pdf"), {PdfFixture::imageOnly});
    for (const auto &[name, bytes] : {std::pair{"notes.txt", QByteArray("  notes kept as typed\n")},
                                      std::pair{"broken.pdf", QByteArray("%PDF-1.4 nothing")}}) {
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    if (!QFile::exists(path("huge.txt"))) {
        QFile big(path("huge.txt"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(50LL * 1024 * 1024));
    }
    m_settings->setResume(QStringLiteral("My old resume"));
    open(true);
    goToStep(2);
    QVERIFY(isShown(at("resumeStep")));

    QList<QUrl> urls;
    for (const QString &file : files)
        urls << QUrl::fromLocalFile(path(file));
    QSignalSpy changed(m_settings.get(), &AppSettings::resumeChanged);
    drop(urls);
    if (resume != m_settings->resume())
        QTRY_COMPARE(m_settings->resume(), resume);
    else
        QTest::qWait(300); // give a wrong write the chance to show
    QCOMPARE(m_settings->resume(), resume);
    QCOMPARE(at("resume")->property("text").toString(), resume);
    QQuickItem *main = qobject_cast<QQuickItem *>(find(at("resumeStep"), "mainButton"));
    QCOMPARE(main->property("text").toString(), mainButton);
}

void TestOnboardingView::readyStepListsShortcutsAndFinishes()
{
    open(true);
    goToStep(3);
    QCOMPARE(litBars(), 4);
    const QStringList keys = {"Ctrl+Alt+S", "Ctrl+Alt+Return", "Ctrl+Alt+Space", "Ctrl+Alt+K", "Ctrl+Alt+X"};
    const QStringList what = {"Start or stop listening", "Answer now (don't wait for the question to end)",
                              "Show or hide Tovrin", "Clear the answer",
                              "Click-through, so Tovrin never blocks your clicks"};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(at("keys" + QString::number(i))->property("text").toString(), keys[i]);
        QCOMPARE(at("what" + QString::number(i))->property("text").toString(), what[i]);
    }
    QQuickItem *main = qobject_cast<QQuickItem *>(find(at("readyStep"), "mainButton"));
    QCOMPARE(main->property("text").toString(), QStringLiteral("Open Tovrin"));
    click(main);
    QCOMPARE(m_finished, 1);
}

void TestOnboardingView::everyControlTabReachableAndNamed()
{
    m_server->routeJson("POST", "/auth/start", 200, "{}");
    open(false);
    QVERIFY(checkKeyboardAndNames(window()));
    type(at("emailField"), "a@b.c");
    click(at("sendCodeButton"));
    QTRY_VERIFY(isShown(at("codeField")));
    QVERIFY(checkKeyboardAndNames(window()));
    for (int step = 1; step <= 3; ++step) {
        goToStep(step);
        QVERIFY(checkKeyboardAndNames(window()));
    }
}

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("TOVRIN_TEST_NO_SOUND_SERVER"))
        qputenv("PULSE_SERVER", "unix:/nonexistent/tovrin-no-sound-server");
    QApplication app(argc, argv);
    TestOnboardingView test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_onboarding_view.moc"
