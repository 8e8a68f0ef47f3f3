// The overlay panel on a real X server with a real EWMH window manager (Xvfb and openbox), with
// real pointer clicks (xdotool).
// test-locks: x11
#include "app/CompositionRoot.h"
#include "desktop/x11/X11Window.h"
#include "session/AppSettings.h"
#include "support/SessionHarness.h"
#include "support/TestUtil.h"
#include "ui/common/AppActions.h"
#include "ui/overlay/AnswerHistory.h"
#include "ui/overlay/OverlayPanel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString xprop(WId window, const char *property)
{
    return run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), QLatin1String(property)});
}

WId activeWindow()
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).toULongLong();
}

void click(QPoint global)
{
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(global.x()),
                                    QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")});
}

// The window's opacity property, -1 when not set (fully opaque).
qint64 opacity(WId window)
{
    const QString value = xprop(window, "_NET_WM_WINDOW_OPACITY").section(u'=', 1).trimmed();
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    return ok ? number : -1;
}

bool mapped(WId window)
{
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)})
        .contains(QLatin1String("Map State: IsViewable"));
}

// The call's window: an ordinary window that takes the focus and counts the clicks it gets.
class CallWindow : public QRasterWindow {
public:
    int presses = 0;
    bool dark = false; // a dark call window, for screenshots against both

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Something to see through a translucent overlay.
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), dark ? QColor(24, 26, 30) : QColor(245, 245, 240));
        painter.setPen(dark ? QColor(150, 190, 240) : QColor(40, 90, 160));
        for (int y = 20; y < height(); y += 24)
            painter.drawText(20, y, QStringLiteral("The call's window: slides, faces, a shared document."));
    }
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

std::unique_ptr<CaptureExclusion> x11Desktop()
{
    CaptureExclusion::Dependencies deps;
    deps.environment = QProcessEnvironment();
    deps.environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    return CompositionRoot::captureExclusion(deps);
}

QQuickItem *find(QQuickItem *item, const QString &name)
{
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = find(child, name))
            return found;
    return nullptr;
}

QPoint centreOf(OverlayPanel &panel, const char *name)
{
    QQuickItem *item = find(panel.window()->contentItem(), QLatin1String(name));
    return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

} // namespace

class OverlayPanelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SessionHarness> h;
    std::unique_ptr<OverlayPanel> panel;
    std::unique_ptr<CallWindow> call;

    void showPanel()
    {
        panel = std::make_unique<OverlayPanel>(h->c(), h->settings, x11Desktop());
        panel->showWithoutActivating();
        QVERIFY(QTest::qWaitForWindowExposed(panel->window()));
        QTRY_VERIFY(mapped(panel->window()->winId()));
    }

    // The call window active below the overlay, as during an interview.
    void showCallWindow()
    {
        call = std::make_unique<CallWindow>();
        call->setGeometry(600, 0, 680, 700);
        call->show();
        QVERIFY(QTest::qWaitForWindowExposed(call.get()));
        call->requestActivate();
        QTRY_COMPARE(activeWindow(), call->winId());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the test X server (TOVRIN_TEST_X_DISPLAY)");
    }

    void init()
    {
        h = std::make_unique<SessionHarness>();
        h->settings.setOverlayOpacity(1.0);
        h->settings.setClickThrough(false);
    }

    void cleanup()
    {
        panel.reset();
        call.reset();
        h.reset();
    }

    void windowManagerState()
    {
        // What the window asks for before its first map.
        panel = std::make_unique<OverlayPanel>(h->c(), h->settings, x11Desktop());
        X11Window::prepareForMap(*panel->window());
        const WId id = panel->window()->winId();
        const QString requested = xprop(id, "_NET_WM_STATE");
        for (const char *s : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            QVERIFY2(requested.contains(QLatin1String(s)), qPrintable(requested));
        QCOMPARE(xprop(id, "_NET_WM_DESKTOP"), QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));

        // What the window manager keeps once it is mapped: all of it that it supports (openbox has
        // no STICKY state; it keeps the window on every desktop through _NET_WM_DESKTOP).
        panel->showWithoutActivating();
        QTRY_VERIFY(mapped(id));
        QTRY_VERIFY(xprop(id, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));
        const QString supported =
            run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTED")});
        const QString state = xprop(id, "_NET_WM_STATE");
        for (const char *s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                              "_NET_WM_STATE_SKIP_PAGER"}) {
            if (supported.contains(QLatin1String(s)))
                QVERIFY2(state.contains(QLatin1String(s)), qPrintable(state));
        }
        QVERIFY2(xprop(id, "WM_HINTS").contains("Client accepts input or input focus: False"),
                 qPrintable(xprop(id, "WM_HINTS")));
        QCOMPARE(xprop(id, "_NET_WM_DESKTOP"), QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
        // First position: 20 px from the right and top of the available area.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(panel->window()->geometry(), QRect(available.right() + 1 - 20 - 440, available.top() + 20, 440, 520));
    }

    void clickingLeavesTheCallWindowActive()
    {
        showCallWindow();
        showPanel();
        QCOMPARE(activeWindow(), call->winId()); // shown without activating
        int settingsAsked = 0;
        AppActions::shared().onShowSettings = [&] { ++settingsAsked; };
        click(centreOf(*panel, "settingsButton"));
        QTRY_COMPARE(settingsAsked, 1);
        QTest::qWait(200);
        QCOMPARE(activeWindow(), call->winId());
        QCOMPARE(call->presses, 0);
        AppActions::shared().onShowSettings = nullptr;
    }

    void copyButtonsFillTheClipboard()
    {
        h = std::make_unique<SessionHarness>([](SessionHarness &s) {
            s.http.route(
                "POST", "/answer",
                LoopbackHttpServer::Script()
                    .head(200, {{"content-type", "text/event-stream"}})
                    .data(R"({"type":"text","text":"Use a **set**:\n\n```\nseen = set()\n```\n\nThen check."})")
                    .line("data: [DONE]"));
        });
        showCallWindow();
        showPanel();
        h->c().ask(QStringLiteral("How do you find a duplicate?"));
        QTRY_VERIFY(!h->c().isAnswering());
        QTest::qWait(100);
        // This process owns the clipboard and must answer xclip while it waits.
        const auto clipboard = [] {
            QProcess xclip;
            xclip.start(QStringLiteral("xclip"),
                        {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
            QDeadlineTimer deadline(5000);
            while (xclip.state() != QProcess::NotRunning && !deadline.hasExpired())
                QTest::qWait(10);
            return QString::fromUtf8(xclip.readAllStandardOutput());
        };
        // Real clicks; the clipboard read by another X client. The answer comes as the user
        // reads it: no markdown markers, the code on its own line.
        click(centreOf(*panel, "copyAnswer"));
        QTRY_COMPARE(clipboard(), QStringLiteral("Use a set:\nseen = set()\nThen check."));
        click(centreOf(*panel, "copyQuestion"));
        QTRY_COMPARE(clipboard(), QStringLiteral("How do you find a duplicate?"));
        QCOMPARE(activeWindow(), call->winId());
    }

    // Back and forth through the answers with real clicks, the call window active all along; a
    // new question shows at once. Seen over a light and a dark call window.
    void historyBackAndForth()
    {
        h = std::make_unique<SessionHarness>([](SessionHarness &s) {
            const auto answer = [](const char *json) {
                return LoopbackHttpServer::Script()
                    .head(200, {{"content-type", "text/event-stream"}})
                    .data(json)
                    .line("data: [DONE]");
            };
            s.http.route("POST", "/answer", answer(R"({"type":"text","text":"A **heap** is a tree."})"));
            s.http.route("POST", "/answer", answer(R"({"type":"text","text":"Use a **set**."})"));
            s.http.route("POST", "/answer",
                         LoopbackHttpServer::Script()
                             .head(200, {{"content-type", "text/event-stream"}})
                             .data(R"({"type":"text","text":"Start with the "})")
                             .hang());
        });
        QProcess compositor; // translucent where xcompmgr is there, so the call shows through
        compositor.start(QStringLiteral("xcompmgr"), {});
        if (compositor.waitForStarted())
            QTRY_VERIFY(X11Window::hasCompositor());
        showCallWindow();
        showPanel();
        const AnswerHistory &history = panel->answerHistory();
        for (const char *question : {"What is a heap?", "How do you find a duplicate?", "How would you scale it?"}) {
            h->c().ask(QLatin1String(question));
            QTRY_VERIFY(h->c().answer() != QString());
        }
        QQuickItem *root = panel->window()->contentItem();
        const auto shown = [&] { return find(root, QStringLiteral("question"))->property("text").toString(); };
        const auto position = [&] { return find(root, QStringLiteral("historyPosition"))->property("text").toString(); };
        QTRY_VERIFY(find(root, QStringLiteral("historyBar"))->isVisible());
        QCOMPARE(shown(), QStringLiteral("How would you scale it?"));
        QCOMPARE(position(), QStringLiteral("3 of 3"));
        QVERIFY(!find(root, QStringLiteral("historyAsked"))->isVisible());

        click(centreOf(*panel, "historyBack"));
        QTRY_COMPARE(shown(), QStringLiteral("How do you find a duplicate?"));
        QCOMPARE(history.answer(), QStringLiteral("Use a **set**."));
        QCOMPARE(position(), QStringLiteral("2 of 3"));
        QVERIFY(find(root, QStringLiteral("historyAsked"))->isVisible());
        QTest::qWait(200);
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots/");
        QDir().mkpath(dir);
        const QRect frame = panel->window()->frameGeometry().adjusted(-20, -20, 20, 20);
        const QString crop = QStringLiteral("%1x%2+%3+%4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y());
        run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), crop,
                                       dir + QStringLiteral("overlay-history-light.png")});
        call->dark = true;
        call->update();
        QTest::qWait(300);
        run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), crop,
                                       dir + QStringLiteral("overlay-history-dark.png")});

        click(centreOf(*panel, "historyBack"));
        QTRY_COMPARE(shown(), QStringLiteral("What is a heap?"));
        QVERIFY(!history.canGoBack());
        click(centreOf(*panel, "historyBack")); // the first: nowhere earlier
        QTest::qWait(200);
        QCOMPARE(shown(), QStringLiteral("What is a heap?"));
        click(centreOf(*panel, "historyForward"));
        QTRY_COMPARE(shown(), QStringLiteral("How do you find a duplicate?"));
        click(centreOf(*panel, "historyLatest"));
        QTRY_COMPARE(shown(), QStringLiteral("How would you scale it?"));
        QVERIFY(history.atLatest());
        QCOMPARE(history.answer(), QStringLiteral("Start with the "));

        // Looking back when a new question comes: it shows at once.
        click(centreOf(*panel, "historyBack"));
        QTRY_COMPARE(shown(), QStringLiteral("How do you find a duplicate?"));
        h->c().ask(QStringLiteral("And the cost?"));
        QCOMPARE(shown(), QStringLiteral("And the cost?"));
        QCOMPARE(position(), QStringLiteral("3 of 3")); // it cancelled the one still streaming
        // Clear empties the answer area; the answers stay, one step back.
        h->c().clear();
        QCOMPARE(shown(), QString());
        QCOMPARE(position(), QStringLiteral("4 of 4"));
        QVERIFY(find(root, QStringLiteral("answerPlaceholder"))->isVisible());
        click(centreOf(*panel, "historyBack"));
        QTRY_COMPARE(shown(), QStringLiteral("And the cost?"));

        QCOMPARE(activeWindow(), call->winId());
        QCOMPARE(call->presses, 0);
        panel.reset();
        compositor.terminate();
        compositor.waitForFinished();
    }

    void clickThroughReachesTheWindowBelow()
    {
        showCallWindow();
        showPanel();
        const QPoint answerArea = centreOf(*panel, "answerScroll");
        click(answerArea);
        QTest::qWait(300);
        QCOMPARE(call->presses, 0);

        h->settings.setClickThrough(true);
        panel->applySettings();
        QTest::qWait(200);
        click(answerArea);
        QTRY_COMPARE(call->presses, 1);
        QVERIFY(panel->isVisible());

        h->settings.setClickThrough(false);
        panel->applySettings();
        QTest::qWait(200);
        click(answerArea);
        QTest::qWait(300);
        QCOMPARE(call->presses, 1);
    }

    void opacityReachesTheWindowManager()
    {
        h->settings.setOverlayOpacity(0.5);
        showPanel();
        // Half of 0xFFFFFFFF, rounded either way.
        QTRY_VERIFY(std::abs(opacity(panel->window()->winId()) - 0x7FFFFFFF) <= 1);
        h->settings.setOverlayOpacity(1.0);
        panel->applySettings();
        QTRY_VERIFY(opacity(panel->window()->winId()) == 0xFFFFFFFFLL || opacity(panel->window()->winId()) < 0);
    }

    void staysOnEveryDesktop()
    {
        showPanel();
        const WId id = panel->window()->winId();
        run(QStringLiteral("xdotool"), {QStringLiteral("set_num_desktops"), QStringLiteral("3")});
        for (const char *desktop : {"1", "2", "0"}) {
            run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QLatin1String(desktop)});
            QTRY_COMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("get_desktop")}), QLatin1String(desktop));
            QTest::qWait(100);
            QVERIFY2(mapped(id), desktop);
        }
    }

    void frameComesBackAfterARestart()
    {
        showPanel();
        const WId id = panel->window()->winId();
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowsize"), QString::number(id), QStringLiteral("500"), QStringLiteral("400")});
        run(QStringLiteral("xdotool"),
            {QStringLiteral("windowmove"), QString::number(id), QStringLiteral("100"), QStringLiteral("150")});
        QTRY_COMPARE(panel->window()->geometry(), QRect(100, 150, 500, 400));
        panel.reset();
        QCOMPARE(AppSettings::store().value("TovrinOverlay").toRect(), QRect(100, 150, 500, 400));

        showPanel();
        QTRY_COMPARE(panel->window()->geometry(), QRect(100, 150, 500, 400));
    }

    void frameOffEveryScreenMovesBack()
    {
        AppSettings::store().setValue("TovrinOverlay", QRect(4000, 3000, 480, 500));
        showPanel();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_COMPARE(panel->window()->geometry(),
                     QRect(available.right() + 1 - 20 - 480, available.top() + 20, 480, 500));
    }

    void toggleTwiceRestoresVisibility()
    {
        showPanel();
        const WId id = panel->window()->winId();
        panel->toggleVisible();
        QVERIFY(!panel->isVisible());
        QTRY_VERIFY(!mapped(id));
        panel->toggleVisible();
        QVERIFY(panel->isVisible());
        QTRY_VERIFY(mapped(id));
        // Mapped again, still on every desktop and out of the taskbar.
        QTRY_VERIFY(xprop(id, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
        QCOMPARE(xprop(id, "_NET_WM_DESKTOP"), QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));

        panel->hide();
        panel->toggleVisible();
        panel->toggleVisible();
        QVERIFY(!panel->isVisible());
    }

    void compositedWindowIsTranslucentAndAsksForBlur()
    {
        QProcess compositor;
        compositor.start(QStringLiteral("xcompmgr"), {});
        if (!compositor.waitForStarted())
            QSKIP("xcompmgr is not installed");
        QTRY_VERIFY(X11Window::hasCompositor());
        // KWin's blur effect announces itself on the root window; no KWin runs here, so the
        // announcement is made by hand.
        xcb_connection_t *c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char *name = "_KDE_NET_WM_BLUR_BEHIND_REGION";
        xcb_intern_atom_reply_t *blur =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(strlen(name)), name), nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, blur->atom, XCB_ATOM_CARDINAL, 32, 0, nullptr);
        xcb_flush(c);

        showCallWindow();
        showPanel();
        const WId id = panel->window()->winId();
        QVERIFY(panel->window()->property("composited").toBool());
        QVERIFY(panel->window()->property("blurBehind").toBool());
        QVERIFY(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)}).contains("Depth: 32"));
        QTRY_VERIFY(xprop(id, name).contains(QLatin1String("=")));
        QTest::qWait(300);
        const QString shot =
            QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots/overlay-x11-composited.png");
        QDir().mkpath(QFileInfo(shot).path());
        run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                       QStringLiteral("480x560+800+0"), shot});

        xcb_delete_property(c, root, blur->atom);
        xcb_flush(c);
        free(blur);
        // Without the blur the background is all but opaque.
        panel = std::make_unique<OverlayPanel>(h->c(), h->settings, x11Desktop());
        QVERIFY(panel->window()->property("composited").toBool());
        QVERIFY(!panel->window()->property("blurBehind").toBool());
        panel->showWithoutActivating();
        QTRY_VERIFY(mapped(panel->window()->winId()));
        QTest::qWait(300);
        run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                       QStringLiteral("480x560+800+0"),
                                       QString(shot).replace(QLatin1String(".png"), QLatin1String("-no-blur.png"))});
        panel.reset();
        compositor.terminate();
        compositor.waitForFinished();
    }

    void placement_data()
    {
        QTest::addColumn<QRect>("saved"); // null: nothing saved
        QTest::addColumn<QRect>("placed");
        const QRect primary(0, 30, 1280, 770);
        QTest::newRow("nothing saved") << QRect() << QRect(820, 50, 440, 520);
        QTest::newRow("saved on the screen") << QRect(100, 150, 500, 400) << QRect(100, 150, 500, 400);
        QTest::newRow("on the second screen") << QRect(1400, 100, 440, 520) << QRect(1400, 100, 440, 520);
        QTest::newRow("half off the right edge") << QRect(1100, 100, 440, 520) << QRect(1100, 100, 440, 520);
        QTest::newRow("on an unplugged monitor") << QRect(4000, 100, 440, 520) << QRect(820, 50, 440, 520);
        QTest::newRow("top above every screen") << QRect(100, -400, 440, 520) << QRect(820, 50, 440, 520);
        QTest::newRow("larger than the screen") << QRect(5000, 0, 3000, 2000) << QRect(20, 50, 1240, 730);
        QTest::newRow("below the minimum size") << QRect(100, 100, 100, 100) << QRect(940, 50, 320, 260);
    }

    void placement()
    {
        QFETCH(QRect, saved);
        QFETCH(QRect, placed);
        const QList<QRect> screens{QRect(0, 30, 1280, 770), QRect(1280, 0, 1920, 1080)};
        const std::optional<QRect> frame = saved.isNull() ? std::nullopt : std::optional(saved);
        QCOMPARE(OverlayPanel::placement(frame, screens, screens.first()), placed);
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
    QGuiApplication app(argc, argv);
    OverlayPanelTest test;
    const int result = QTest::qExec(&test, argc, argv);
    return result;
}

#include "test_panel.moc"
