#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTest>

// Driving Qt Quick windows from tests through their object tree and real input events.
namespace QuickTestUtil {

// The first object (item or not) named `objectName` below `root`, depth first; null when none.
QObject *find(QObject *root, const QString &objectName);
QQuickItem *item(QQuickWindow *window, const QString &objectName);
// All items below `root` whose class name (or one of its bases) is `className`.
QList<QQuickItem *> itemsOfClass(QQuickItem *root, const char *className);

// A visible item: visible itself and every ancestor, with a size.
bool isShown(const QQuickItem *item);

// A left click in the middle of `item`, through the window.
void click(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton);
// Types `text` into whatever has the focus in `window`, one key press per character.
void keys(QQuickWindow *window, const QString &text);
// Gives `item` the keyboard focus by clicking it, then types `text` as key presses.
void type(QQuickItem *item, const QString &text);

// What a screen reader hears for `item`.
QString accessibleName(QQuickItem *item);

// Follows Tab from the current focus until it comes round again; the items that got the focus.
QList<QQuickItem *> tabChain(QQuickWindow *window, int limit = 80);

// Every enabled control on screen (buttons, switches, sliders, text inputs) is reached by Tab and has
// an accessible name, and every text input has the editing menu. Reports the first failure.
bool checkKeyboardAndNames(QQuickWindow *window);

// The window's content as a PNG under the build folder's screenshots/ (created as needed).
// Returns the file's path.
QString saveScreenshot(QQuickWindow *window, const QString &name);

} // namespace QuickTestUtil
