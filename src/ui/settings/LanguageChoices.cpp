#include "ui/settings/LanguageChoices.h"

#include "session/Language.h"
#include "ui/common/WhenFinished.h"

#include <QVariantMap>

namespace {

QVariantMap option(const QString &code, const QString &name)
{
    return {{QStringLiteral("code"), code}, {QStringLiteral("name"), name}};
}

const QString onThisComputer = QStringLiteral(" (this computer's speech recogniser)");

} // namespace

LanguageChoices::LanguageChoices(QObject *parent) : QObject(parent) {}

bool LanguageChoices::offers(const QString &code) const
{
    const Language *language = Language::find(code);
    return language && language->spoken && (!m_offered || m_offered->contains(code));
}

QVariantList LanguageChoices::interviewOptions() const
{
    QVariantList options;
    for (const Language &language : Language::all())
        if (offers(language.code))
            options.append(option(language.code, language.displayName() + (m_offered ? onThisComputer : QString())));
    // A recogniser that offers none of ours still has English: that is what the stream falls back to.
    if (options.isEmpty())
        options.append(option(Language::english().code, Language::english().displayName() + onThisComputer));
    return options;
}

QVariantList LanguageChoices::answerOptions() const
{
    QVariantList options{option(QString(), QStringLiteral("The interview's language"))};
    for (const Language &language : Language::all())
        options.append(option(language.code, language.displayName()));
    return options;
}

void LanguageChoices::setOffered(std::optional<QStringList> codes)
{
    if (codes == m_offered)
        return;
    m_offered = std::move(codes);
    Q_EMIT interviewOptionsChanged();
}

void LanguageChoices::load()
{
    if (!m_backend || !m_backend->isSignedIn())
        return;
    whenFinished(m_backend->speechToken(), this, [this](const Result<SpeechGrant> &grant) {
        if (grant)
            setOffered(grant.value().languages);
    });
}

QString LanguageChoices::unavailableNotice(const QString &stored) const
{
    if (offers(stored))
        return {};
    const Language *language = Language::find(stored);
    const QString english = Language::english().englishName;
    if (language && language->spoken && m_offered)
        return QStringLiteral("This computer's speech recogniser has no %1; interviews are heard in %2.")
            .arg(language->englishName, english);
    return QStringLiteral("Interviews are heard in %1.").arg(english);
}
