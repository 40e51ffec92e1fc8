#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

namespace app {

// Watches an unpacked UI folder and every folder and file under it, and
// reports a change once the edits have settled for a moment (an editor's
// save is often a write, a rename and a chmod in a row).
class QmlFolderWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QmlFolderWatcher)

public:
    // settleMs: quiet time after the last change before changed() fires.
    QmlFolderWatcher(const QString &folder, int settleMs, QObject *parent = nullptr);

    QString folder() const;

signals:
    // path: the last file or folder that changed.
    void changed(const QString &path);

private:
    void rescan();
    void noteChange(const QString &path);

    const QString m_folder;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QString m_lastChange;
};

} // namespace app
