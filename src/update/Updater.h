#pragma once

#include <QObject>
#include <QString>

// Keeps the installed copy current from the release manifest on the product server: a check at
// launch and once a day, a prompt when a newer version exists, and an install that never leaves
// a half-replaced copy. Main thread only; the one instance lives for the whole process.
class Updater : public QObject {
    Q_OBJECT

public:
    static Updater &shared();

    // Once, at launch: checks now and then every day.
    void startChecking();
    // Starts a check and returns at once. Only a check by hand reports "no update" and failures.
    Q_INVOKABLE void check(bool userInitiated);

    // True when `a` is a higher dot-separated version than `b`.
    static bool isNewer(const QString &a, const QString &b);
};
