#include "app/AppDelegate.h"

#include "app/Commands.h"
#include "app/CompositionRoot.h"
#include "backend/BackendClient.h"
#include "common/Shortcuts.h"
#include "desktop/HotKeys.h"
#include "desktop/compositor/NoCaptureExclusion.h"
#include "desktop/tray/TrayIcon.h"
#include "session/AppSettings.h"
#include "session/InterviewNotes.h"
#include "session/NotesFile.h"
#include "session/SessionController.h"
#include "ui/common/AppActions.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/overlay/AnswerHistory.h"
#include "ui/overlay/CaptureStatus.h"
#include "ui/overlay/OverlayPanel.h"
#include "ui/settings/PairingWindow.h"
#include "ui/settings/SettingsWindow.h"
#include "update/Updater.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QDeadlineTimer>
#include <QFuture>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace {

QPointer<AppDelegate> running;

// How long quitting waits for the last usage report to reach the server.
constexpr int usageReportWaitMs = 3000;

} // namespace

QWidget *AppDelegate::showMessageBox(const Message &message)
{
    auto *box = new QMessageBox(QMessageBox::Information, message.title, message.text, QMessageBox::NoButton);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    // Never under the overlay, which is always on top.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // Release notes and error texts come from outside: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message.details);
    if (auto *details = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        details->setTextFormat(Qt::PlainText);
    const QStringList buttons = message.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : message.buttons;
    for (const QString &text : buttons) {
        QPushButton *button = box->addButton(text, QMessageBox::AcceptRole);
        if (text == buttons.first()) {
            box->setDefaultButton(button);
            // The main answer is filled with the desktop's accent, as in every other window;
            // a ring in the text colour shows the keyboard focus.
            button->setStyleSheet(QStringLiteral(
                "QPushButton { background-color: palette(highlight); color: palette(highlighted-text);"
                " border: 1px solid palette(highlight); border-radius: 5px; padding: 6px 16px; }"
                "QPushButton:pressed { background-color: palette(dark); border-color: palette(dark); }"
                "QPushButton:focus { border: 2px solid palette(window-text); }"));
        }
        // Escape answers with the last button ("Later", or the only "OK").
        if (text == buttons.last())
            box->setEscapeButton(button);
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, answered = message.answered] {
        if (answered)
            answered(box->clickedButton() ? box->clickedButton()->text() : QString());
    });
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

void AppDelegate::showNotesFileDialog(const QString &suggestedPath, std::function<void(const QString &path)> chosen)
{
    static QPointer<QFileDialog> open;
    if (!open) {
        open = new QFileDialog(nullptr, QStringLiteral("Save Interview Notes"), QFileInfo(suggestedPath).path(),
                               QStringLiteral("Markdown (*.md);;All files (*)"));
        open->setAttribute(Qt::WA_DeleteOnClose);
        open->setAcceptMode(QFileDialog::AcceptSave);
        open->setDefaultSuffix(QStringLiteral("md"));
        open->selectFile(QFileInfo(suggestedPath).fileName());
        // Never under the overlay, which is always on top.
        open->setWindowFlag(Qt::WindowStaysOnTopHint);
        QObject::connect(open, &QFileDialog::fileSelected, open, [chosen = std::move(chosen)](const QString &path) {
            chosen(path);
        });
    }
    open->show();
    open->raise();
    open->activateWindow();
}

AppDelegate::Dependencies AppDelegate::productionDependencies(Updater &updater)
{
    Dependencies deps;
    deps.session = &CompositionRoot::installSharedSession();
    deps.settings = &AppSettings::shared();
    deps.backend = &BackendClient::shared();
    deps.hotKeys = &CompositionRoot::sharedHotKeys();
    deps.makeCaptureExclusion = [] { return CompositionRoot::captureExclusion(); };
    deps.updater = &updater;
    deps.tellUser = [](const Message &message) { showMessageBox(message); };
    deps.chooseNotesFile = &AppDelegate::showNotesFileDialog;
    return deps;
}

AppDelegate *AppDelegate::shared()
{
    return running.data();
}

AppDelegate::AppDelegate(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)),
      m_overlay(std::make_unique<OverlayPanel>(*m_deps.session, *m_deps.settings,
                                               m_deps.makeCaptureExclusion ? m_deps.makeCaptureExclusion()
                                                                           : std::make_unique<NoCaptureExclusion>()))
{
    const QPointer self(this);
    auto weakly = [self](void (AppDelegate::*method)()) {
        return [self, method] {
            if (self)
                (self.data()->*method)();
        };
    };
    m_trayMenu = std::make_unique<TrayMenu>(TrayMenu::Handlers{
        weakly(&AppDelegate::toggleListening), weakly(&AppDelegate::answerNow), weakly(&AppDelegate::toggleOverlay),
        weakly(&AppDelegate::showCompanion), weakly(&AppDelegate::saveInterviewNotes), weakly(&AppDelegate::showSettings), weakly(&AppDelegate::checkUpdates), weakly(&AppDelegate::signOut),
        weakly(&AppDelegate::showOnboarding), weakly(&AppDelegate::quit)});
    m_trayIcon = std::make_unique<TrayIcon>(m_trayMenu->menu(), m_deps.trayWait);
}

AppDelegate::~AppDelegate()
{
    // The windows hide while they are destroyed; the menu must not hear of it by then.
    m_overlay->disconnect(this);
    AppActions &actions = AppActions::shared();
    actions.onToggleClickThrough = {};
    actions.onShowSettings = {};
    actions.onShowOverlay = {};
    actions.onHideOverlay = {};
    actions.onApplyOverlaySettings = {};
    actions.onSignOut = {};
    actions.onSignIn = {};
    actions.onShowCompanion = {};
    actions.onForgetPairedDevices = {};
    actions.onSaveInterviewNotes = {};
}

void AppDelegate::start()
{
    running = this;
    installActions();

    // The main menu of other platforms has no counterpart here: the app's windows carry the
    // editing shortcuts and Ctrl+Q / Ctrl+W themselves.

    connect(m_deps.session, &SessionController::isRunningChanged, this, &AppDelegate::updateMenu);
    // Answers on the phone only: the overlay stays out of the way while listening.
    const auto keepOverlayForPhone = [this] {
        if (m_deps.session->isRunning() && !m_deps.settings->answersOnScreen())
            m_overlay->hide();
        updateMenu();
    };
    connect(m_deps.session, &SessionController::isRunningChanged, this, keepOverlayForPhone);
    connect(m_deps.settings, &AppSettings::answersOnChanged, this, keepOverlayForPhone);
    connect(m_overlay.get(), &OverlayPanel::visibleChanged, this, &AppDelegate::updateMenu);
    connect(m_deps.backend, &BackendClient::signedInChanged, this, &AppDelegate::updateMenu);
    updateMenu();
    m_trayIcon->onUnavailable = [this] {
        if (m_deps.tellUser)
            m_deps.tellUser({QStringLiteral("Tovrin"), noTrayText()});
    };
    m_trayIcon->onActivated = [this] { toggleOverlay(); };
    m_trayIcon->start();

    registerHotKeys();

    if (m_deps.updater) {
        connect(m_deps.updater, &Updater::updateAvailable, this, &AppDelegate::offerUpdate);
        connect(m_deps.updater, &Updater::handOverReported, this, [this](const QString &text) {
            if (m_deps.tellUser)
                m_deps.tellUser({QStringLiteral("Tovrin"), text});
        });
        connect(m_deps.updater, &Updater::checkAnswered, this, [this](const QString &text, const QString &details) {
            if (m_deps.tellUser)
                m_deps.tellUser({QStringLiteral("Tovrin"), text, details});
        });
        m_deps.updater->startChecking();
    }

    showApplication();
}

void AppDelegate::installActions()
{
    const QPointer self(this);
    AppActions &actions = AppActions::shared();
    actions.onToggleClickThrough = [self] {
        if (self)
            self->toggleClickThrough();
    };
    actions.onShowSettings = [self] {
        if (self)
            self->showSettings();
    };
    actions.onShowOverlay = [self] {
        if (self)
            self->m_overlay->showWithoutActivating();
    };
    actions.onHideOverlay = [self] {
        if (self)
            self->m_overlay->hide();
    };
    actions.onApplyOverlaySettings = [self] {
        if (self)
            self->m_overlay->applySettings();
    };
    actions.onSignOut = [self] {
        if (self)
            self->signOut();
    };
    actions.onSignIn = [self] {
        if (self)
            self->showOnboarding();
    };
    actions.onShowCompanion = [self] {
        if (self)
            self->showCompanion();
    };
    actions.onForgetPairedDevices = [self] {
        if (self)
            self->forgetPairedDevices();
    };
    actions.onSaveInterviewNotes = [self] {
        if (self)
            self->saveInterviewNotes();
    };
}

void AppDelegate::registerHotKeys()
{
    if (!m_deps.hotKeys)
        return;
    const QPointer self(this);
    m_deps.hotKeys->onUnavailable = [self] {
        if (self && self->m_deps.tellUser)
            self->m_deps.tellUser({QStringLiteral("Tovrin"), noShortcutsText()});
    };
    // In the table's order, so the ids follow it from 1.
    for (const Shortcuts::Shortcut &s : Shortcuts::table) {
        const Commands::Command &c = Commands::command(s.action);
        m_deps.hotKeys->registerKey(QLatin1String(c.name), QLatin1String(s.key), QString::fromUtf8(c.description),
                                    [self, action = s.action] {
                                        if (self)
                                            self->perform(action);
                                    });
    }
}

void AppDelegate::showApplication()
{
    if (m_deps.settings->onboarded() && m_deps.backend->isSignedIn())
        m_overlay->showWithoutActivating();
    else
        showOnboarding();
}

void AppDelegate::aboutToQuit()
{
    m_deps.session->stop();
    // The event loop has ended: serve it here until the report is out, or give up after a while.
    const QFuture<void> report = m_deps.session->lastUsageReport();
    const QDeadlineTimer deadline(usageReportWaitMs);
    while (!report.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void AppDelegate::toggleListening()
{
    m_deps.session->toggle();
    if (m_deps.session->isRunning() && m_deps.settings->answersOnScreen())
        m_overlay->showWithoutActivating();
}

void AppDelegate::answerNow()
{
    if (m_deps.settings->answersOnScreen())
        m_overlay->showWithoutActivating();
    m_deps.session->answerNow();
}

void AppDelegate::toggleOverlay()
{
    m_overlay->toggleVisible();
}

void AppDelegate::toggleClickThrough()
{
    m_deps.settings->setClickThrough(!m_deps.settings->clickThrough());
    m_overlay->applySettings();
}

void AppDelegate::clear()
{
    m_deps.session->clear();
}

void AppDelegate::showSettings()
{
    if (!m_settingsWindow)
        m_settingsWindow =
            std::make_unique<SettingsWindow>(*m_deps.session, *m_deps.settings, *m_deps.backend, m_deps.updater);
    m_settingsWindow->show();
}

void AppDelegate::showCompanion()
{
    if (!m_pairingWindow)
        m_pairingWindow = std::make_unique<PairingWindow>(*m_deps.backend);
    m_pairingWindow->show();
}

void AppDelegate::forgetPairedDevices()
{
    // As in signOut(): no context object for then(); the client resolves on the main thread.
    m_deps.backend->forgetCompanions().then([self = QPointer(this)](const Result<void> &result) {
        if (!self || !self->m_deps.tellUser)
            return;
        if (result)
            self->m_deps.tellUser({QStringLiteral("Tovrin"), QStringLiteral("Paired devices forgotten"),
                                   QStringLiteral("No phone shows your answers any more. Pair one again with "
                                                  "Show Answers on Your Phone…")});
        else
            self->m_deps.tellUser({QStringLiteral("Tovrin"), QStringLiteral("Paired devices were not forgotten"),
                                   result.error().errorDescription()});
    });
}

void AppDelegate::saveInterviewNotes()
{
    if (!m_deps.chooseNotesFile)
        return;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!QFileInfo(folder).isDir())
        folder = QDir::homePath();
    const QString suggested =
        QDir(folder).filePath(InterviewNotes::suggestedFileName(QDateTime::currentDateTime()));
    m_deps.chooseNotesFile(suggested, [self = QPointer(this)](const QString &path) {
        if (!self || path.isEmpty())
            return;
        // The notes as they stand when the file is chosen.
        const QDateTime now = QDateTime::currentDateTime();
        const Result<void> written = NotesFile::write(path, InterviewNotes::markdown(self->m_deps.session->record(), now));
        if (!self->m_deps.tellUser)
            return;
        if (written)
            self->m_deps.tellUser({QStringLiteral("Tovrin"), QStringLiteral("Interview notes saved"),
                                   QStringLiteral("Saved to \u201c%1\u201d.").arg(QFileInfo(path).absoluteFilePath())});
        else
            self->m_deps.tellUser({QStringLiteral("Tovrin"), QStringLiteral("Interview notes not saved"),
                                   written.error().errorDescription()});
    });
}

void AppDelegate::showOnboarding()
{
    if (!m_onboardingWindow) {
        const QPointer self(this);
        m_onboardingWindow = std::make_unique<OnboardingWindow>(*m_deps.settings, *m_deps.backend, [self] {
            if (self)
                self->finishOnboarding();
        });
        const CaptureStatus &capture = m_overlay->captureStatus();
        m_onboardingWindow->setHiddenFromCapture(capture.hidden());
        connect(&capture, &CaptureStatus::changed, m_onboardingWindow.get(),
                [window = m_onboardingWindow.get(), &capture] { window->setHiddenFromCapture(capture.hidden()); });
    }
    m_onboardingWindow->show();
}

void AppDelegate::finishOnboarding()
{
    m_deps.settings->setOnboarded(true);
    if (m_onboardingWindow) {
        // Called from within the window's own view: it goes once that call has returned. The next
        // onboarding starts afresh.
        OnboardingWindow *window = m_onboardingWindow.release();
        window->close();
        window->deleteLater();
    }
    m_overlay->showWithoutActivating();
}

bool AppDelegate::hasOpenWindow() const
{
    return (m_onboardingWindow && m_onboardingWindow->isVisible()) ||
           (m_settingsWindow && m_settingsWindow->isVisible());
}

void AppDelegate::checkUpdates()
{
    if (m_deps.updater)
        m_deps.updater->check(true);
}

void AppDelegate::offerUpdate(const Release &release)
{
    if (!m_deps.tellUser)
        return;
    const QString restart = QStringLiteral("Tovrin will restart to finish updating.");
    const QPointer self(this);
    const QString install = QStringLiteral("Install Update");
    m_deps.tellUser({QStringLiteral("Tovrin"),
                     QStringLiteral("Tovrin %1 is available").arg(release.version),
                     release.notes ? *release.notes + QLatin1String("\n\n") + restart : restart,
                     {install, QStringLiteral("Later")},
                     [self, release, install](const QString &button) {
                         if (!self || button != install || !self->m_deps.updater)
                             return;
                         // No context object for then(), as in signOut(); the updater resolves on this thread.
                         self->m_deps.updater->install(release).then([self](const Result<void> &result) {
                             if (self && !result && self->m_deps.tellUser)
                                 self->m_deps.tellUser({QStringLiteral("Tovrin"), QStringLiteral("Update failed"),
                                                        result.error().errorDescription()});
                         });
                     }});
}

void AppDelegate::signOut()
{
    m_deps.session->stop();
    // No context object for then(): Qt 6.4 asserts that one still lives when the future ends, and
    // the application may be quitting by then. The client resolves on the main thread.
    m_deps.backend->signOut().then([self = QPointer(this)] {
        if (self)
            QMetaObject::invokeMethod(self.data(), &AppDelegate::finishSignOut, Qt::QueuedConnection);
    });
}

void AppDelegate::finishSignOut()
{
    if (m_settingsWindow)
        m_settingsWindow->close();
    if (m_pairingWindow)
        m_pairingWindow->close();
    m_overlay->hide();
    m_deps.settings->setOnboarded(false);
    showOnboarding();
    Q_EMIT signedOut();
}

void AppDelegate::quit()
{
    QCoreApplication::quit();
}

void AppDelegate::handleRequest(const QStringList &arguments)
{
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String(Commands::quitArgument)) {
        quit();
        return;
    }
    if (arguments.size() == 2) {
        if (const std::optional<Shortcuts::Action> action = Commands::actionForArgument(arguments.at(1))) {
            perform(*action);
            return;
        }
    }
    showApplication();
}

void AppDelegate::perform(Shortcuts::Action action)
{
    switch (action) {
    case Shortcuts::Action::ToggleListening:
        toggleListening();
        break;
    case Shortcuts::Action::AnswerNow:
        answerNow();
        break;
    case Shortcuts::Action::ToggleOverlay:
        toggleOverlay();
        break;
    case Shortcuts::Action::Clear:
        clear();
        break;
    case Shortcuts::Action::ToggleClickThrough:
        toggleClickThrough();
        break;
    case Shortcuts::Action::PreviousAnswer:
        m_overlay->answerHistory().back();
        break;
    case Shortcuts::Action::NextAnswer:
        m_overlay->answerHistory().forward();
        break;
    }
}

void AppDelegate::updateMenu()
{
    const TrayMenu::State state{m_deps.session->isRunning(), m_overlay->isVisible(), m_deps.backend->isSignedIn(),
                                !m_deps.settings->answersOnScreen()};
    m_trayMenu->update(state);
    m_trayIcon->setToolTip(TrayMenu::toolTip(state));
}

QString AppDelegate::noTrayText()
{
    return QStringLiteral("Tovrin can't show its tray icon: this desktop has no system tray. Tovrin works without "
                          "it:\n\n"
                          "• The overlay: %1 shows or hides it (or run \u201ctovrin %2\u201d).\n"
                          "• Settings: the overlay's gear button, or start Tovrin again from the applications "
                          "menu.\n"
                          "• Quit: Ctrl+Q in the Settings window, or run \u201ctovrin %3\u201d.\n\n"
                          "On GNOME, install and enable the AppIndicator extension "
                          "(package gnome-shell-extension-appindicator), then start Tovrin again.")
        .arg(Shortcuts::label(Shortcuts::Action::ToggleOverlay), Commands::argument(Shortcuts::Action::ToggleOverlay),
             QLatin1String(Commands::quitArgument));
}

QString AppDelegate::noShortcutsText()
{
    QString text = QStringLiteral("System-wide shortcuts are unavailable on this desktop.\n\nTo use them, add these "
                                  "commands as custom shortcuts in your desktop's keyboard settings:\n");
    for (const Shortcuts::Shortcut &s : Shortcuts::table)
        text += QStringLiteral("\n%1:  tovrin %2").arg(Shortcuts::label(s.action), Commands::argument(s.action));
    return text;
}
