// test-locks: x11
//
// The overlay as a screen reader reads it: the real AT-SPI registry (at-spi2-core, started on the
// test session's D-Bus by activation) holds the overlay's tree, read out of process with pyatspi
// (tests/support/atspi_tree.py) while the overlay shows a transcript, a question, an answer and a
// notice. Every text and button there has a name and a role.
#include "app/CompositionRoot.h"
#include "support/SessionHarness.h"
#include "ui/overlay/AnswerHistory.h"
#include "ui/overlay/OverlayPanel.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>

#include <functional>

using Script = LoopbackHttpServer::Script;
using Speaker = TranscriptLine::Speaker;

namespace {

const QString python = QStringLiteral("/usr/bin/python3");
const QString dumper = QStringLiteral(TOVRIN_TEST_DATA "/../support/atspi_tree.py");

struct Node {
    QString role;
    QString name;
    QString description;
    QString text; // what its text interface holds
};

// What a screen reader reads: the objects on screen, and under them only those on screen.
void flatten(const QJsonObject &node, QList<Node> &out, bool top = true)
{
    if (!top && !node.value("showing").toBool())
        return;
    out.append({node.value("role").toString(), node.value("name").toString(), node.value("description").toString(),
                node.value("text").toString()});
    for (const QJsonValue &child : node.value("children").toArray())
        flatten(child.toObject(), out, false);
}

// The application's tree as the registry gives it, flattened; empty with `error` set on failure.
// The event loop runs meanwhile, so the application answers the reader's calls.
QList<Node> readTreeOnce(QString &error)
{
    QProcess reader;
    reader.start(python, {dumper, QCoreApplication::applicationName()});
    if (!QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000)) {
        reader.kill();
        reader.waitForFinished();
        error = QStringLiteral("the AT-SPI reader did not finish");
        return {};
    }
    if (reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        error = QString::fromUtf8(reader.readAllStandardError());
        return {};
    }
    QList<Node> nodes;
    flatten(QJsonDocument::fromJson(reader.readAllStandardOutput()).object(), nodes);
    return nodes;
}

bool has(const QList<Node> &nodes, const QString &role, const QString &name);

// The registry answers a moment behind the application (it registers after its first window
// shows; a change of name reaches readers shortly after): read until `ready` holds, or 10 s.
QList<Node> readTree(QString &error, const std::function<bool(const QList<Node> &)> &ready)
{
    QList<Node> nodes;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (attempt > 0)
            QTest::qWait(200);
        nodes = readTreeOnce(error);
        if (!nodes.isEmpty() && ready(nodes))
            break;
    }
    return nodes;
}

bool has(const QList<Node> &nodes, const QString &role, const QString &name)
{
    for (const Node &node : nodes)
        if (node.role == role && node.name == name)
            return true;
    return false;
}

QString describe(const QList<Node> &nodes)
{
    QStringList lines;
    for (const Node &node : nodes)
        lines << node.role + QStringLiteral(": ") + node.name +
                     (node.text.isEmpty() ? QString() : QStringLiteral(" [") + node.text + u']');
    return lines.join(u'\n');
}

std::unique_ptr<CaptureExclusion> unsupportedDesktop()
{
    CaptureExclusion::Dependencies deps;
    deps.environment = QProcessEnvironment();
    return CompositionRoot::captureExclusion(deps);
}

QByteArray piece(const QString &text)
{
    return QJsonDocument(QJsonObject{{"type", "text"}, {"text", text}}).toJson(QJsonDocument::Compact);
}

} // namespace

class OverlayAccessibilityTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("TOVRIN_TEST_X_DISPLAY"))
            QSKIP("needs the test environment's X server (scripts/test-env.sh)");
        if (!QFile::exists(python) || QProcess::execute(python, {"-c", "import pyatspi"}) != 0)
            QSKIP("python3-pyatspi is not installed (scripts/install-deps.sh installs it)");
    }

    void placeholdersAndButtonsHaveNamesAndRoles()
    {
        SessionHarness h;
        OverlayPanel panel(h.c(), h.settings, unsupportedDesktop());
        panel.window()->resize(440, 520);
        panel.showWithoutActivating();
        QVERIFY(QTest::qWaitForWindowExposed(panel.window()));

        QString error;
        const QList<Node> nodes =
            readTree(error, [](const QList<Node> &nodes) { return has(nodes, "frame", "Tovrin Overlay"); });
        QVERIFY2(!nodes.isEmpty(), qPrintable(error));
        const QString tree = describe(nodes);
        QVERIFY2(has(nodes, "frame", "Tovrin Overlay"), qPrintable(tree));
        // The two placeholders, as text.
        QVERIFY2(has(nodes, "label", "Press Ctrl+Alt+S to start listening."), qPrintable(tree));
        QVERIFY2(has(nodes, "label", "Answers appear here as soon as the interviewer asks a question."),
                 qPrintable(tree));
        // The header's commands are buttons named as their tool tips say.
        for (const char *name : {"Not listening. Start or stop listening (Ctrl+Alt+S)", "Answer now (Ctrl+Alt+Return)",
                                 "Clear (Ctrl+Alt+K)", "Click-through (Ctrl+Alt+X)", "Settings", "Hide (Ctrl+Alt+Space)"}) {
            bool found = false;
            for (const Node &node : nodes)
                found = found || (node.role == "push button" && node.name == QLatin1String(name));
            QVERIFY2(found, qPrintable(QStringLiteral("no button %1 in\n%2").arg(name, tree)));
        }
        // The capture warning is an alert with its text, and its dismiss button is named.
        bool alert = false;
        for (const Node &node : nodes)
            alert = alert || (node.role == "alert" && node.name.contains("can't hide Tovrin from screen sharing"));
        QVERIFY2(alert, qPrintable(tree));
        QVERIFY2(has(nodes, "push button", "Don't show again"), qPrintable(tree));
        // The health dots and the capture indicator read as text.
        QVERIFY2(has(nodes, "label", "Call: off"), qPrintable(tree));
        // Nothing on screen is nameless or without a role, but the scroll bar.
        for (const Node &node : nodes)
            QVERIFY2(node.role == "scroll bar" || (!node.name.isEmpty() && node.role != "unknown"), qPrintable(tree));
    }

    void transcriptQuestionAnswerAndNotice()
    {
        SessionHarness h([](SessionHarness &h) {
            h.settings.setAutoAnswer(false);
            h.http.route("POST", "/answer",
                         Script()
                             .head(200, {{"content-type", "text/event-stream"}})
                             .data(piece("Use a **queue** in front of the writes."))
                             .delay(30)
                             .cut());
        });
        OverlayPanel panel(h.c(), h.settings, unsupportedDesktop());
        panel.window()->resize(440, 520);
        panel.showWithoutActivating();
        QVERIFY(QTest::qWaitForWindowExposed(panel.window()));
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("How would you scale the writes?")));
        h.c().ask(QStringLiteral("How would you scale the writes?"));
        // Cut off: the answer stays, with a failure notice and its Retry.
        QTRY_VERIFY(h.c().answerIncomplete());

        // The answer reads as its text, without its markdown.
        const auto answerRead = [](const QList<Node> &nodes) {
            for (const Node &node : nodes)
                if (node.role == "label" && node.name == "Answer" && node.text == "Use a queue in front of the writes.")
                    return true;
            return false;
        };
        QString error;
        const QList<Node> nodes = readTree(error, answerRead);
        QVERIFY2(!nodes.isEmpty(), qPrintable(error));
        const QString tree = describe(nodes);
        QVERIFY2(answerRead(nodes), qPrintable(tree));
        QVERIFY2(has(nodes, "label", "Interviewer: How would you scale the writes?"), qPrintable(tree));
        QVERIFY2(has(nodes, "label", "Question: How would you scale the writes?"), qPrintable(tree));
        QVERIFY2(has(nodes, "alert", "Problem: The answer was cut off. Press Ctrl+Alt+Return to ask again."),
                 qPrintable(tree));
        QVERIFY2(has(nodes, "push button", "Retry"), qPrintable(tree));
        QVERIFY2(has(nodes, "push button", "Copy the question"), qPrintable(tree));
        QVERIFY2(has(nodes, "push button", "Copy the answer"), qPrintable(tree));
        QVERIFY2(!has(nodes, "label", "Answers appear here as soon as the interviewer asks a question."),
                 qPrintable(tree)); // hidden: not read
        for (const Node &node : nodes)
            QVERIFY2(node.role == "scroll bar" || (!node.name.isEmpty() && node.role != "unknown"), qPrintable(tree));
    }

    // Looking back: the history's buttons by their tool tips, where it stands, when it was asked.
    void historyControlsHaveNamesAndRoles()
    {
        SessionHarness h;
        OverlayPanel panel(h.c(), h.settings, unsupportedDesktop());
        panel.window()->resize(440, 520);
        panel.showWithoutActivating();
        QVERIFY(QTest::qWaitForWindowExposed(panel.window()));
        h.c().ask(QStringLiteral("What is a heap?"));
        h.c().clear();
        h.c().ask(QStringLiteral("Why a queue?"));
        panel.answerHistory().back();

        QString error;
        const QList<Node> nodes = readTree(error, [](const QList<Node> &nodes) {
            return has(nodes, "label", "Question: What is a heap?");
        });
        QVERIFY2(!nodes.isEmpty(), qPrintable(error));
        const QString tree = describe(nodes);
        for (const char *name : {"Earlier answer (Ctrl+Alt+PgUp)", "Later answer (Ctrl+Alt+PgDown)", "Newest answer"})
            QVERIFY2(has(nodes, "push button", name), qPrintable(QStringLiteral("no button %1 in\n%2").arg(name, tree)));
        QVERIFY2(has(nodes, "label", "Answer 1 of 2"), qPrintable(tree));
        QVERIFY2(has(nodes, "label", "Asked at " + h.now.toLocalTime().toString("HH:mm")), qPrintable(tree));
        for (const Node &node : nodes)
            QVERIFY2(node.role == "scroll bar" || (!node.name.isEmpty() && node.role != "unknown"), qPrintable(tree));
    }
};

int main(int argc, char **argv)
{
    const QByteArray display = qgetenv("TOVRIN_TEST_X_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // Qt joins the accessibility bus only when a screen reader is said to run; the test is one.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    OverlayAccessibilityTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_accessibility.moc"
