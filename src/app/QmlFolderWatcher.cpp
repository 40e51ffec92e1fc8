#include "app/QmlFolderWatcher.h"

#include <QDirIterator>

namespace app {

QmlFolderWatcher::QmlFolderWatcher(const QString &folder, int settleMs, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleMs);
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &QmlFolderWatcher::noteChange);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &QmlFolderWatcher::noteChange);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        // A file replaced by rename is no longer watched, and new files and
        // folders are not watched yet.
        rescan();
        emit changed(m_lastChange);
    });
    rescan();
}

QString QmlFolderWatcher::folder() const
{
    return m_folder;
}

void QmlFolderWatcher::noteChange(const QString &path)
{
    m_lastChange = path;
    m_settle.start();
}

void QmlFolderWatcher::rescan()
{
    QStringList paths{m_folder};
    QDirIterator it(m_folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    const QStringList watched = m_watcher.files() + m_watcher.directories();
    QStringList added;
    for (const QString &path : paths) {
        if (!watched.contains(path))
            added << path;
    }
    if (!added.isEmpty())
        m_watcher.addPaths(added);
}

} // namespace app
