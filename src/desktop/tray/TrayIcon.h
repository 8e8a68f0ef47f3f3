#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

// The tray icon ("Tovrin", a speech bubble) with its menu. Qt decides once, when the first tray
// icon is made, between a StatusNotifierItem (if a watcher with a host is on the session bus
// then) and XEmbed, and never switches. Trays often start after the applications of a login, so
// the icon is made only when a StatusNotifierWatcher with a registered host is there, or when
// `wait` has passed. If by then no tray of either kind exists, onUnavailable runs once; the icon
// still appears if an XEmbed tray starts later. Main thread only; `menu` must outlive this.
class TrayIcon : public QObject {
    Q_OBJECT

public:
    TrayIcon(QMenu *menu, std::chrono::milliseconds wait, QObject *parent = nullptr);

    enum class Host { NoWatcher, WatcherWithoutHost, HostPresent };
    // Whether a StatusNotifierItem tray is on the session bus now. Blocks for the answer (at most
    // `timeoutMs`): for reports, never the running application.
    static Host statusNotifierHost(int timeoutMs = 2000);
    ~TrayIcon() override;

    void start();
    // The icon has been made (whether a tray shows it is the platform's business).
    bool exists() const { return m_icon != nullptr; }

    // Kept and shown once the icon is made.
    void setToolTip(const QString &text);

    std::function<void()> onUnavailable;
    // A left click on the icon (the host's Activate); the menu stays on the right click.
    std::function<void()> onActivated;

Q_SIGNALS:
    // Once, when the icon has been made and a tray was there to show it.
    void shown();

private Q_SLOTS:
    void hostRegistered();

private:
    void queryHost();
    void create();

    QMenu *m_menu;
    QString m_toolTip = QStringLiteral("Tovrin");
    QTimer m_deadline;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};
