#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The Behaviour tab's two language lists, from the language table. Each option is a map with
// "code" (what the setting stores) and "name" (what the list shows). The interview list holds the
// languages the speech service streams; when the speech recogniser is the product server's own
// and names the languages of its installed models, only those, marked as this computer's. Main
// thread only.
class LanguageChoices : public QObject {
    Q_OBJECT
    QML_ELEMENT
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

    // What the tab says under the list about a stored interview language the list cannot offer
    // (the recogniser lacks it, or the store holds no known code); empty when it is offered.
    Q_INVOKABLE QString unavailableNotice(const QString &stored) const;

Q_SIGNALS:
    void interviewOptionsChanged();

private:
    bool offers(const QString &code) const;

    std::optional<QStringList> m_offered;
};
