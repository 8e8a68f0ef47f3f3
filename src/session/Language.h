#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// One language the client knows: what the settings list offers, what the question test reads and
// what an answer request names. The table is fixed at build time; `all()` is safe from any thread.
struct Language {
    QString code;        // the speech service's code; also the answer language sent to the server
    QString englishName; // "Spanish"
    QString nativeName;  // "Español"
    // Lower-case openings of a question, matched as a prefix of the lower-cased text.
    QStringList starters;
    // Question endings for languages that mark a question with a final particle rather than an
    // opening word, matched after trailing punctuation.
    QStringList enders;
    bool rightToLeft = false;
    // The speech service streams it with interim results, so it can be the interview language.
    bool spoken = false;

    // Every language, English first, then by English name. Answer-only languages have `spoken`
    // false and no starters.
    static const QList<Language> &all();
    // The entry with exactly that code, or null.
    static const Language *find(QStringView code);
    // The service's default, and the fallback for an unknown or unsupported interview language.
    static const Language &english();

    // The interview language a stored setting names: the entry when it is offered for speech,
    // else English.
    static const Language &interview(QStringView stored);
    // The code an answer request names for the two stored settings: the chosen answer language,
    // else the interview's unless that is English (what answers were always written in, so the
    // request stays as it was); empty names none.
    static QString answerCode(QStringView storedAnswer, QStringView storedInterview);

    bool isEnglish() const { return code == english().code; }
    // "Español (Spanish)"; just the name when both are the same. A right-to-left name starts
    // with a left-to-right mark, so the line keeps the list's direction.
    QString displayName() const;
};
