// test-locks: x11
//
// Where the overlay stacks on a real X server with a real EWMH window manager (Xvfb and openbox),
// read from the window manager's own `_NET_CLIENT_LIST_STACKING`: the application's windows open
// above it, and it stays above another application's full-screen window.
#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "support/SessionHarness.h"
#include "ui/common/ResumeImporter.h"
#include "ui/overlay/OverlayPanel.h"
#include "ui/settings/SettingsWindow.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Bottom to top, as the window manager stacks its clients.
QList<WId> stacking()
{
    const QString line =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    QList<WId> ids;
    for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("0x[0-9a-f]+")).globalMatch(line))
        ids << m.captured().toULongLong(nullptr, 16);
    return ids;
}

// `upper` is stacked above `lower`.
bool above(WId upper, WId lower)
{
    const QList<WId> order = stacking();
    return order.contains(upper) && order.contains(lower) && order.indexOf(upper) > order.indexOf(lower);
}

WId activeWindow()
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).toULongLong();
}

std::unique_ptr<CaptureExclusion> x11Desktop()
{
    CaptureExclusion::Dependencies deps;
    deps.environment = QProcessEnvironment();
    deps.environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    return CompositionRoot::captureExclusion(deps);
}

// Another application's window (a real X client of its own), active.
struct CallWindow {
    QProcess process;
    WId id = 0;

    bool start()
    {
        // An Xt client takes the keyboard focus only when told to, as a call application would.
        process.start(QStringLiteral("xmessage"),
                      {QStringLiteral("-xrm"), QStringLiteral("*input: true"), QStringLiteral("-title"),
                       QStringLiteral("TovrinTestCall"), QStringLiteral("-geometry"), QStringLiteral("360x240+0+0"),
                       QStringLiteral("The call's window")});
        if (!process.waitForStarted())
            return false;
        id = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                             QStringLiteral("--name"), QStringLiteral("^TovrinTestCall$")})
                 .section(u'\n', 0, 0)
                 .toULongLong();
        return id != 0;
    }
    void activate() { run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QString::number(id)}); }
    void setFullScreen(bool on)
    {
        run(QStringLiteral("wmctrl"),
            {QStringLiteral("-i"), QStringLiteral("-r"), QString::number(id), QStringLiteral("-b"),
             (on ? QStringLiteral("add") : QStringLiteral("remove")) + QStringLiteral(",fullscreen")});
    }
    bool fullScreen() const
    {
        return run(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), QString::number(id), QStringLiteral("_NET_WM_STATE")})
            .contains(QLatin1String("_NET_WM_STATE_FULLSCREEN"));
    }
    ~CallWindow()
    {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

class StackingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SessionHarness> h;
    std::unique_ptr<OverlayPanel> panel;

    WId showOverlayAtTheCentre()
    {
        panel = std::make_unique<OverlayPanel>(h->c(), h->settings, x11Desktop());
        QRect frame(QPoint(), OverlayPanel::defaultSize);
        frame.moveCenter(QGuiApplication::primaryScreen()->availableGeometry().center());
        panel->window()->setGeometry(frame);
        panel->showWithoutActivating();
        const WId id = panel->window()->winId();
        [&] { QTRY_VERIFY(stacking().contains(id)); }();
        return id;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the test X server (TOVRIN_TEST_X_DISPLAY)");
        for (const char *tool : {"xdotool", "xprop", "xmessage", "wmctrl"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    }
    void init() { h = std::make_unique<SessionHarness>(); }
    void cleanup()
    {
        panel.reset();
        h.reset();
    }

    void settingsOpensAboveTheOverlay()
    {
        CallWindow call;
        QVERIFY(call.start());
        const WId overlay = showOverlayAtTheCentre();
        SettingsWindow settings(h->c(), h->settings, h->backend, nullptr);
        settings.show();
        const WId window = settings.window()->winId();
        QTRY_COMPARE(activeWindow(), window);
        QTRY_VERIFY(above(window, overlay));

        // Shown again while open, it stays there.
        settings.show();
        QTest::qWait(200);
        QVERIFY(above(window, overlay));
    }

    // The file choosers: the notes one has no parent window; the resume one opened from nowhere.
    void fileDialogsOpenAboveTheOverlay_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("interview notes") << QStringLiteral("notes");
        QTest::newRow("resume") << QStringLiteral("resume");
    }
    void fileDialogsOpenAboveTheOverlay()
    {
        QFETCH(QString, which);
        CallWindow call;
        QVERIFY(call.start());
        const WId overlay = showOverlayAtTheCentre();
        if (which == QLatin1String("notes"))
            AppDelegate::showNotesFileDialog(QDir::temp().filePath(QStringLiteral("notes.md")), [](const QString &) {});
        else
            ResumeImporter::pickFile(nullptr);
        QPointer<QFileDialog> dialog;
        QTRY_VERIFY([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        }());
        const WId window = dialog->winId();
        QTRY_VERIFY(above(window, overlay));
        QTRY_COMPARE(activeWindow(), window);
        // Escape, from the keyboard, closes it.
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), QString::number(window),
                                        QStringLiteral("Escape")});
        QTRY_VERIFY(!stacking().contains(window));
        delete dialog.data(); // closed dialogs delete themselves later; not left for the next row
    }

    void overlayStaysAboveAFullScreenCall()
    {
        CallWindow call;
        QVERIFY(call.start());
        const WId overlay = showOverlayAtTheCentre();
        call.activate();
        QTRY_COMPARE(activeWindow(), call.id);
        call.setFullScreen(true);
        QTRY_VERIFY(call.fullScreen());
        QTRY_VERIFY(above(overlay, call.id));
        QCOMPARE(activeWindow(), call.id); // never takes the focus from the call

        // Hidden and shown again during the call.
        panel->hide();
        QTRY_VERIFY(!stacking().contains(overlay));
        panel->showWithoutActivating();
        QTRY_VERIFY(above(overlay, call.id));
        QCOMPARE(activeWindow(), call.id);

        // Full screen left: the overlay is on its own again, still on top.
        call.setFullScreen(false);
        QTRY_VERIFY(!call.fullScreen());
        QTRY_VERIFY(!run(QStringLiteral("xprop"),
                         {QStringLiteral("-id"), QString::number(overlay), QStringLiteral("WM_TRANSIENT_FOR")})
                         .contains(QStringLiteral("0x%1").arg(call.id, 0, 16)));
        QTRY_VERIFY(above(overlay, call.id));
    }
};

int main(int argc, char **argv)
{
    const QByteArray display = qgetenv("TOVRIN_TEST_X_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    StackingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_stacking.moc"
