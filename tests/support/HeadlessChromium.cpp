#include "support/HeadlessChromium.h"

#include "support/HttpProbe.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

HeadlessChromium::HeadlessChromium()
{
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &message) {
        m_messages.append(QJsonDocument::fromJson(message.toUtf8()).object());
    });
}

HeadlessChromium::~HeadlessChromium()
{
    if (m_socket.state() == QAbstractSocket::ConnectedState) {
        m_socket.sendTextMessage(QJsonDocument(QJsonObject{{"id", ++m_nextId}, {"method", "Browser.close"}})
                                     .toJson(QJsonDocument::Compact));
        m_socket.flush();
    }
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString HeadlessChromium::binary()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString found = QStandardPaths::findExecutable(QLatin1String(name));
        if (!found.isEmpty())
            return found;
    }
    return {};
}

bool HeadlessChromium::start()
{
    QStringList arguments{"--headless",
                          "--disable-gpu",
                          "--disable-quic",
                          "--no-first-run",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--hide-scrollbars",
                          "--remote-debugging-address=127.0.0.1",
                          "--remote-debugging-port=0",
                          "--user-data-dir=" + m_profile.path(),
                          "about:blank"};
    if (::geteuid() == 0)
        arguments.prepend("--no-sandbox"); // the sandbox refuses to run as root
    // Its chatter (no system bus here, and so on) goes to a file in the profile.
    m_process.setStandardOutputFile(m_profile.filePath("browser.log"));
    m_process.setStandardErrorFile(m_profile.filePath("browser.log"), QIODevice::Append);
    m_process.start(binary(), arguments);
    if (!m_process.waitForStarted(10000))
        return false;

    // The browser writes its port into the profile once it listens.
    QFile portFile(m_profile.filePath("DevToolsActivePort"));
    quint16 port = 0;
    QDeadlineTimer deadline(30000);
    while (!port && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (portFile.open(QIODevice::ReadOnly)) {
            port = quint16(portFile.readLine().trimmed().toUInt());
            portFile.close();
        }
        if (!port)
            QTest::qWait(50);
    }
    if (!port)
        return false;
    QString page;
    while (page.isEmpty() && !deadline.hasExpired()) {
        const auto targets = HttpProbe::call("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port)));
        for (const QJsonValue &target : QJsonDocument::fromJson(targets.body).array()) {
            if (target.toObject().value("type").toString() == "page")
                page = target.toObject().value("webSocketDebuggerUrl").toString();
        }
        if (page.isEmpty())
            QTest::qWait(50);
    }
    if (page.isEmpty())
        return false;
    m_socket.open(QUrl(page));
    if (!QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000))
        return false;
    QString error;
    call("Page.enable", {}, &error);
    call("Runtime.enable", {}, &error);
    return error.isEmpty();
}

QJsonObject HeadlessChromium::call(const QString &method, const QJsonObject &params, QString *error, int timeoutMs)
{
    const int id = ++m_nextId;
    m_socket.sendTextMessage(QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}})
                                 .toJson(QJsonDocument::Compact));
    QJsonObject reply;
    const bool answered = QTest::qWaitFor(
        [&] {
            for (qsizetype i = 0; i < m_messages.size(); ++i) {
                if (m_messages.at(i).value("id").toInt() == id) {
                    reply = m_messages.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    if (error) {
        if (!answered)
            *error = method + " got no answer";
        else if (reply.contains("error"))
            *error = method + ": " + reply.value("error").toObject().value("message").toString();
    }
    return reply.value("result").toObject();
}

bool HeadlessChromium::navigate(const QUrl &url)
{
    m_messages.clear();
    QString error;
    call("Page.navigate", {{"url", url.toString()}}, &error);
    if (!error.isEmpty())
        return false;
    return QTest::qWaitFor(
        [this] {
            for (const QJsonObject &message : std::as_const(m_messages)) {
                if (message.value("method").toString() == "Page.loadEventFired")
                    return true;
            }
            return false;
        },
        15000);
}

QJsonValue HeadlessChromium::evaluate(const QString &expression)
{
    const QJsonObject result = call(
        "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    m_messages.erase(std::remove_if(m_messages.begin(), m_messages.end(),
                                    [](const QJsonObject &m) { return !m.contains("id"); }),
                     m_messages.end()); // page events not waited for are dropped
    return result.value("result").toObject().value("value");
}

bool HeadlessChromium::setPhoneViewport(int width, int height)
{
    QString error;
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 2}, {"mobile", true}}, &error);
    call("Emulation.setTouchEmulationEnabled", {{"enabled", true}}, &error);
    return error.isEmpty();
}

bool HeadlessChromium::screenshot(const QString &path)
{
    const QJsonObject result = call("Page.captureScreenshot", {{"format", "png"}});
    QFile file(path);
    return result.contains("data") && file.open(QIODevice::WriteOnly) &&
           file.write(QByteArray::fromBase64(result.value("data").toString().toLatin1())) > 0;
}
