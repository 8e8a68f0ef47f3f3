#include "desktop/compositor/HyprlandCaptureExclusion.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

namespace {

// "v0.51.1", "0.50.0-12-gabc" → (0, 51); nothing readable → (-1, -1).
std::pair<int, int> hyprlandVersion(const QByteArray &reply)
{
    const QJsonObject json = QJsonDocument::fromJson(reply).object();
    QString tag = json.value(QLatin1String("tag")).toString();
    if (tag.isEmpty())
        tag = json.value(QLatin1String("version")).toString();
    static const QRegularExpression number(QStringLiteral("(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = number.match(tag);
    return m.hasMatch() ? std::pair{m.captured(1).toInt(), m.captured(2).toInt()} : std::pair{-1, -1};
}

} // namespace

HyprlandCaptureExclusion::HyprlandCaptureExclusion(Dependencies dependencies, QObject *parent)
    : CaptureExclusion(State::Checking, parent), m_deps(resolved(std::move(dependencies)))
{
    m_socket = socketPath(m_deps);
    ask("j/version", [this](const QByteArray &reply) {
        // The window property exists from 0.50 on; 0.53 renamed it with the new rule syntax.
        const auto [major, minor] = hyprlandVersion(reply);
        if (major < 0 || (major == 0 && minor < 50)) {
            setState(State::NotAvailable);
            return;
        }
        m_property = (major == 0 && minor < 53) ? QStringLiteral("noscreenshare") : QStringLiteral("no_screen_share");
        if (m_windowShown)
            markWindows();
    });
}

HyprlandCaptureExclusion::~HyprlandCaptureExclusion() = default;

QString HyprlandCaptureExclusion::socketPath(const Dependencies &dependencies)
{
    const Dependencies deps = resolved(dependencies);
    const QString signature = deps.environment.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE"));
    const QString path = deps.runtimeDir + QStringLiteral("/hypr/") + signature + QStringLiteral("/.socket.sock");
    return QFile::exists(path) ? path : QStringLiteral("/tmp/hypr/") + signature + QStringLiteral("/.socket.sock");
}

void HyprlandCaptureExclusion::windowShown()
{
    m_windowShown = true;
    if (!m_property.isEmpty() && !m_marked)
        markWindows();
}

void HyprlandCaptureExclusion::ask(const QByteArray &command, std::function<void(const QByteArray &)> done)
{
    // One request per connection: Hyprland answers and closes.
    auto *socket = new QLocalSocket(this);
    auto reply = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::connected, socket, [socket, command] { socket->write(command); });
    connect(socket, &QLocalSocket::readyRead, socket, [socket, reply] { *reply += socket->readAll(); });
    connect(socket, &QLocalSocket::disconnected, socket, [socket, reply, done] {
        *reply += socket->readAll();
        socket->deleteLater();
        done(*reply);
    });
    connect(socket, &QLocalSocket::errorOccurred, socket, [socket, done](QLocalSocket::LocalSocketError error) {
        if (error == QLocalSocket::PeerClosedError)
            return; // the answer is complete; disconnected() hands it on
        socket->disconnect();
        socket->deleteLater();
        done({});
    });
    socket->connectToServer(m_socket);
}

void HyprlandCaptureExclusion::markWindows()
{
    m_marked = true;
    ask("j/clients", [this](const QByteArray &reply) {
        QStringList addresses;
        for (const QJsonValue &client : QJsonDocument::fromJson(reply).array()) {
            const QJsonObject object = client.toObject();
            if (object.value(QLatin1String("pid")).toInteger() == m_deps.pid)
                addresses << object.value(QLatin1String("address")).toString();
        }
        if (addresses.isEmpty()) {
            // Not mapped on the compositor's side yet: look again shortly, for a few seconds.
            if (++m_lookups >= 25) {
                setState(State::NotAvailable);
                return;
            }
            m_marked = false;
            QTimer::singleShot(200, this, &HyprlandCaptureExclusion::windowShown);
            return;
        }
        auto pending = std::make_shared<int>(int(addresses.size()));
        auto allOk = std::make_shared<bool>(true);
        for (const QString &address : std::as_const(addresses)) {
            static const QRegularExpression hex(QStringLiteral("^0x[0-9a-fA-F]+$"));
            if (!hex.match(address).hasMatch()) {
                *allOk = false;
                --*pending;
                continue;
            }
            const QByteArray command =
                "setprop address:" + address.toLatin1() + ' ' + m_property.toLatin1() + " 1";
            ask(command, [this, pending, allOk](const QByteArray &answer) {
                *allOk = *allOk && answer.trimmed() == "ok";
                if (--*pending == 0)
                    setState(*allOk ? State::Hidden : State::NotAvailable);
            });
        }
        if (*pending == 0)
            setState(State::NotAvailable);
    });
}
