#pragma once

#include "backend/BackendClient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The Behaviour tab's two language lists, from the language table. Each option is a map with
// "code" (what the setting stores) and "name" (what the list shows). The interview list holds the
// languages the speech service streams; when the speech recogniser is the product server's own
// and names the languages of its installed models, only those, marked as this computer's: load()
// asks the server for a speech grant to learn that (the view calls it each time the tab is
// shown); the grant's token is not kept. Main thread only; a load in flight never touches a
// destroyed object.
class LanguageChoices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(BackendClient *backend MEMBER m_backend NOTIFY backendChanged)
    Q_PROPERTY(QVariantList interviewOptions READ interviewOptions NOTIFY interviewOptionsChanged)
    Q_PROPERTY(QVariantList answerOptions READ answerOptions CONSTANT)
    // The recogniser is this computer's, with a fixed set of languages.
    Q_PROPERTY(bool recognisedLocally READ recognisedLocally NOTIFY interviewOptionsChanged)

public:
    explicit LanguageChoices(QObject *parent = nullptr);

    QVariantList interviewOptions() const;
    QVariantList answerOptions() const;
    bool recognisedLocally() const { return m_offered.has_value(); }

    // The languages the recogniser offers; none: every language the service streams.
    void setOffered(std::optional<QStringList> codes);
    // Learns them from a speech grant when signed in; a failed request changes nothing.
    Q_INVOKABLE void load();

    // What the tab says under the list about a stored interview language the list cannot offer
    // (the recogniser lacks it, or the store holds no known code); empty when it is offered.
    Q_INVOKABLE QString unavailableNotice(const QString &stored) const;

Q_SIGNALS:
    void backendChanged();
    void interviewOptionsChanged();

private:
    bool offers(const QString &code) const;

    QPointer<BackendClient> m_backend;
    std::optional<QStringList> m_offered;
};
