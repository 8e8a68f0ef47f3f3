#pragma once

#include <QMetaType>
#include <QString>

// The one error type shown to users. `Other` carries a failure that did not start in the backend
// client (a transport error of the answer stream, a JSON decoding error, a file reader's error):
// its description is shown as it stands and, unlike `Server` and `SignedOut`, a speech stream
// retries after it. `SoundServer` is a failure of the sound server or its devices: no server, no
// device to record, a recording the server refused.
class BackendError {
public:
    enum class Kind { Server, Network, SignedOut, Other, SoundServer };

    static BackendError server(QString message) { return {Kind::Server, std::move(message)}; }
    static BackendError network(QString message) { return {Kind::Network, std::move(message)}; }
    static BackendError signedOut() { return {Kind::SignedOut, {}}; }
    static BackendError other(QString description) { return {Kind::Other, std::move(description)}; }
    static BackendError soundServer(QString message) { return {Kind::SoundServer, std::move(message)}; }

    BackendError() = default;

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }

    // The user-facing description, shown verbatim.
    QString errorDescription() const
    {
        return m_kind == Kind::SignedOut ? QStringLiteral("Please sign in again.") : m_message;
    }

    bool operator==(const BackendError &) const = default;

private:
    BackendError(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::Other;
    QString m_message;
};

Q_DECLARE_METATYPE(BackendError)
