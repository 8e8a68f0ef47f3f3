#include "support/QuickTestUtil.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>

QObject *QuickTestUtil::find(QObject *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    if (auto *item = qobject_cast<QQuickItem *>(root)) {
        for (QQuickItem *child : item->childItems())
            if (QObject *found = find(child, objectName))
                return found;
    }
    for (QObject *child : root->children())
        if (QObject *found = find(child, objectName))
            return found;
    return nullptr;
}

QQuickItem *QuickTestUtil::item(QQuickWindow *window, const QString &objectName)
{
    return qobject_cast<QQuickItem *>(find(window->contentItem(), objectName));
}

QList<QQuickItem *> QuickTestUtil::itemsOfClass(QQuickItem *root, const char *className)
{
    QList<QQuickItem *> found;
    if (root->inherits(className))
        found << root;
    for (QQuickItem *child : root->childItems())
        found << itemsOfClass(child, className);
    return found;
}

bool QuickTestUtil::isShown(const QQuickItem *item)
{
    if (!item || item->width() <= 0 || item->height() <= 0)
        return false;
    for (const QQuickItem *i = item; i; i = i->parentItem())
        if (!i->isVisible())
            return false;
    return true;
}

void QuickTestUtil::click(QQuickItem *item, Qt::MouseButton button)
{
    QVERIFY2(isShown(item), qPrintable("not on screen: " + (item ? item->objectName() : QStringLiteral("null"))));
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(item->window(), button, Qt::NoModifier, centre);
}

void QuickTestUtil::keys(QQuickWindow *window, const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x80 && c.isPrint()) {
            QTest::keyClick(window, char(c.unicode()));
        } else if (c == QLatin1Char('\t')) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window, &press);
        } else {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
        }
    }
}

void QuickTestUtil::type(QQuickItem *item, const QString &text)
{
    item->forceActiveFocus();
    keys(item->window(), text);
}

QString QuickTestUtil::accessibleName(QQuickItem *item)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(item);
    return face ? face->text(QAccessible::Name) : QString();
}

QList<QQuickItem *> QuickTestUtil::tabChain(QQuickWindow *window, int limit)
{
    QList<QQuickItem *> chain;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *focused = window->activeFocusItem();
        if (!focused || chain.contains(focused))
            break;
        chain << focused;
    }
    return chain;
}

QString QuickTestUtil::saveScreenshot(QQuickWindow *window, const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(dir);
    const QString path = QDir(dir).absoluteFilePath(name + QStringLiteral(".png"));
    window->grabWindow().save(path);
    return path;
}

bool QuickTestUtil::checkKeyboardAndNames(QQuickWindow *window)
{
    const QList<QQuickItem *> chain = tabChain(window);
    auto describe = [](QQuickItem *item) {
        return QString::fromLatin1(item->metaObject()->className()) + " '" + item->objectName() + "' (" +
               item->property("text").toString().left(40) + ")";
    };
    for (const char *cls : {"QQuickAbstractButton", "QQuickSlider", "QQuickTextInput", "QQuickTextEdit"}) {
        for (QQuickItem *control : itemsOfClass(window->contentItem(), cls)) {
            if (!isShown(control) || !control->isEnabled())
                continue;
            if (!chain.contains(control)) {
                QTest::qFail(qPrintable("not reachable with Tab: " + describe(control)), __FILE__, __LINE__);
                return false;
            }
            if (accessibleName(control).isEmpty()) {
                QTest::qFail(qPrintable("no accessible name: " + describe(control)), __FILE__, __LINE__);
                return false;
            }
            if (control->inherits("QQuickTextInput") || control->inherits("QQuickTextEdit")) {
                bool hasMenu = false;
                for (QQuickItem *i = control; i && !hasMenu; i = i->parentItem())
                    hasMenu = i->property("editMenu").isValid();
                if (!hasMenu) {
                    QTest::qFail(qPrintable("no editing menu: " + describe(control)), __FILE__, __LINE__);
                    return false;
                }
            }
        }
    }
    return true;
}
