#include "ui/common/ResumeLoader.h"

#include "ui/common/ResumeImporter.h"
#include "ui/common/WhenFinished.h"

#include <QQuickItem>
#include <QQuickWindow>

ResumeLoader::ResumeLoader(QObject *parent) : QObject(parent) {}

void ResumeLoader::pick(QQuickItem *over)
{
    deliver(ResumeImporter::pickFile(over ? over->window() : nullptr));
}

void ResumeLoader::load(const QUrl &url)
{
    deliver(ResumeImporter::textInBackground(url));
}

template <typename Future> void ResumeLoader::deliver(Future future)
{
    const quint64 generation = ++m_generation;
    if (m_pending++ == 0)
        Q_EMIT busyChanged();
    whenFinished(std::move(future), this, [this, generation](const std::optional<QString> &text) {
        if (--m_pending == 0)
            Q_EMIT busyChanged();
        if (text && generation == m_generation)
            Q_EMIT loaded(*text);
    });
}
