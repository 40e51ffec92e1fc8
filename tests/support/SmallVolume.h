#pragma once

#include <QString>
#include <QTemporaryDir>

// A small tmpfs of its own for tests of full disks, mounted when the test
// runs as root (and may mount), unmounted when it goes. Tests skip with
// skipReason() when it could not be mounted.
class SmallVolume
{
public:
    explicit SmallVolume(qint64 bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume &operator=(const SmallVolume &) = delete;

    bool isMounted() const { return m_mounted; }
    QString skipReason() const { return m_skipReason; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Bytes that may still be written.
    qint64 freeBytes() const;
    // Fills the volume with a filler file until at most leaveBytes are free
    // (whole pages); false when that did not work out.
    bool fill(qint64 leaveBytes = 0);
    // Removes the filler: the space is back.
    void release();

private:
    QTemporaryDir m_dir;
    QString m_skipReason;
    bool m_mounted = false;
};

// Skips the running test when the volume is not there.
#define SMALL_VOLUME_OR_SKIP(volume)                                                                                   \
    do {                                                                                                               \
        if (!(volume).isMounted())                                                                                     \
            QSKIP(qPrintable((volume).skipReason()));                                                                  \
    } while (false)
