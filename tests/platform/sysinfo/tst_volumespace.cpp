/*
 * Checks the volume space query against a real temporary folder: an existing path gives figures
 * that agree with QStorageInfo, and a missing one gives an error with its reason.
 */
#include "platform/sysinfo/MachineInfo.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

class tst_VolumeSpace : public QObject
{
    Q_OBJECT

private slots:
    // Asked of the file system directly, the figures match what the mount
    // table route reports for the same volume.
    void existingPathMatchesTheMountTable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto space = platform::MachineInfo::create()->volumeSpace(dir.path());
        QVERIFY2(space.ok(), qPrintable(space.errorText()));
        QStorageInfo volume(dir.path());
        QVERIFY(volume.isValid());
        QCOMPARE(space->totalBytes, volume.bytesTotal());
        // Other processes can change the free space between the two queries, so only its bounds
        // are checked, not equality.
        QVERIFY(space->freeBytes >= 0);
        QVERIFY(space->freeBytes <= space->totalBytes);
    }

    void missingPathFailsWithTheReason()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // This only forms a name inside the new folder; nothing is created there.
        const QString path = dir.filePath(QStringLiteral("missing"));
        const auto space = platform::MachineInfo::create()->volumeSpace(path);
        QVERIFY(!space.ok());
        QCOMPARE(space.errorCode(), ENOENT);
        QVERIFY2(space.errorText().contains(path), qPrintable(space.errorText()));
    }
};

QTEST_GUILESS_MAIN(tst_VolumeSpace)
#include "tst_volumespace.moc"
