#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class HotKeyBackend;

// System-wide Ctrl+Alt shortcuts whose actions run on the main thread, one at a time, after the
// desktop's callback has returned. Ids are given in registration order from 1. The back end for
// the session is chosen by the composition root. Main thread only.
class HotKeys : public QObject {
    Q_OBJECT

public:
    explicit HotKeys(std::unique_ptr<HotKeyBackend> backend, QObject *parent = nullptr);
    ~HotKeys() override;

    // `register` itself is a C++ keyword. Returns the shortcut's id; a shortcut the desktop
    // refuses keeps its id and action but never fires.
    quint32 registerKey(const QString &name, const QString &keysym, const QString &description,
                        std::function<void()> action);

    // At most once, on the main thread: the desktop offers no system-wide shortcuts (or refused
    // them). Set before the first registerKey().
    std::function<void()> onUnavailable;

    HotKeyBackend &backend() const { return *m_backend; }

private:
    void pressed(quint32 id);

    QHash<quint32, std::function<void()>> m_handlers;
    std::unique_ptr<HotKeyBackend> m_backend;
};
