#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Permissions for the permissions step's QML view. The queries are read fresh on each call (the
// view polls them once a second while it is shown); requestMic() answers with micAnswered() on
// the main thread. Main thread only.
class PermissionsAdaptor : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PermissionsAdaptor(QObject *parent = nullptr);

    Q_INVOKABLE bool micGranted() const;
    Q_INVOKABLE bool micDenied() const;
    Q_INVOKABLE bool screenGranted() const;
    Q_INVOKABLE void requestMic();
    Q_INVOKABLE void requestScreen();
    Q_INVOKABLE void openScreenSettings();
    Q_INVOKABLE void openMicSettings();
    Q_INVOKABLE void relaunch();

Q_SIGNALS:
    void micAnswered(bool granted);
};
