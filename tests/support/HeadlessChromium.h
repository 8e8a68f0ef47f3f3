#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>

#include <memory>

// A real headless Chromium (Debian's chromium) driven through its DevTools protocol over a
// WebSocket: one page, its address, its viewport, scripts run in it, screenshots. A fresh
// profile each time; loopback only. Works on the caller's event loop; calls block it while
// serving it.
class HeadlessChromium {
public:
    HeadlessChromium();
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    // The browser's path, empty when none is installed.
    static QString binary();

    // Starts the browser and attaches to its first page; false when it can't.
    bool start();
    // One protocol command; its "result" (empty with `error` set when it failed or timed out).
    QJsonObject call(const QString &method, const QJsonObject &params = {}, QString *error = nullptr,
                     int timeoutMs = 15000);
    // Loads `url` and waits for its load event.
    bool navigate(const QUrl &url);
    // Runs `expression` in the page (promises awaited); its value.
    QJsonValue evaluate(const QString &expression);
    // A phone's screen: CSS pixels, touch, a device pixel ratio of 2.
    bool setPhoneViewport(int width, int height);
    bool screenshot(const QString &path);

private:
    QProcess m_process;
    QTemporaryDir m_profile;
    QWebSocket m_socket;
    int m_nextId = 0;
    QList<QJsonObject> m_messages; // received, not yet taken
};
