#include "ui/common/Clipboard.h"

#include <QClipboard>

void Clipboard::setText(const QString &text) const
{
    QGuiApplication::clipboard()->setText(text);
}
