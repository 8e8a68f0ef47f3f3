#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT end the application through its normal quit (about-to-quit), as the
// desktop session's end does: listening stops and the last usage is reported. The handler only
// writes to a pipe; the event loop does the rest. One per process, main thread, installed before
// the event loop runs.
class QuitOnSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignals(QObject *parent = nullptr);
    ~QuitOnSignals() override;

private:
    QSocketNotifier *m_notifier = nullptr;
};
