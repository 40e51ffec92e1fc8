#include "AsUnprivilegedUser.h"
#include "SmallVolume.h"

#include "platform/files/PrivateFile.h"
#include "platform/files/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using platform::SafeFile;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// The checked write path: a failed write never replaces the old file and
// never passes for success, in place or through a temporary file.
class tst_SafeFile : public QObject
{
    Q_OBJECT

private slots:
    void fullDiskLeavesTheOldFile_data();
    void fullDiskLeavesTheOldFile();
    void streamedWriteFailsForGood();
    void keepsPermissionsAndWritesThroughLinks();
    void privateFileOnFullDiskKeepsTheOldOne();
};

void tst_SafeFile::fullDiskLeavesTheOldFile_data()
{
    QTest::addColumn<bool>("direct");    // the folder takes no new files: written in place
    QTest::addColumn<qint64>("free");    // bytes left free
    QTest::addColumn<int>("newBytes");

    QTest::newRow("replaced, nothing free") << false << qint64(0) << 100;
    QTest::newRow("replaced, 16 pages short") << false << qint64(64 * 4096) << 80 * 4096;
    QTest::newRow("in place, 16 pages short") << true << qint64(64 * 4096) << 80 * 4096;
}

void tst_SafeFile::fullDiskLeavesTheOldFile()
{
    QFETCH(bool, direct);
    QFETCH(qint64, free);
    QFETCH(int, newBytes);
    SmallVolume volume(2 * 1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString folder = volume.filePath("folder");
    QVERIFY(QDir().mkpath(folder));
    const QString target = folder + "/data.bin";
    const QByteArray old(10000, 'o');
    writeFile(target, old);
    QVERIFY(QFile::setPermissions(target, QFileDevice::Permissions(0x6666)));
    QVERIFY(volume.fill(free));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(direct ? 0x5555 : 0x7777)));
    const auto unlock = qScopeGuard([&] { QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)); });

    SafeFile::Options options;
    options.directWriteFallback = true;
    platform::Status written;
    {
        AsUnprivilegedUser user;
        SafeFile file(target, options);
        QVERIFY(file.open().ok());
        QCOMPARE(file.writesDirectly(), direct);
        written = file.reserve(newBytes);
        if (written)
            written = file.write(QByteArray(newBytes, 'n'));
        if (written)
            written = file.commit();
    }
    QVERIFY(!written.ok());
    QCOMPARE(written.errorCode(), int(SafeFile::NoSpace));
    QVERIFY2(written.errorText().contains("No space left on device"), qPrintable(written.errorText()));
    QCOMPARE(readFile(target), old);
    QCOMPARE(namesIn(folder), QStringList{"data.bin"});
}

// Without a reservation the first failed write ends the file: later writes
// and the commit fail with the same cause and the old file stays.
void tst_SafeFile::streamedWriteFailsForGood()
{
    SmallVolume volume(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString target = volume.filePath("stream.bin");
    writeFile(target, "old");
    QVERIFY(volume.fill(8 * 4096));
    SafeFile file(target);
    QVERIFY(file.open().ok());
    platform::Status written;
    for (int i = 0; i < 100 && written; ++i)
        written = file.write(QByteArray(4096, 's'));
    QVERIFY(!written.ok());
    QCOMPARE(written.errorCode(), int(SafeFile::NoSpace));
    QVERIFY(!file.isOpen());
    QCOMPARE(namesIn(volume.path()), QStringList({".filler", "stream.bin"}));
    // The space is back, but the file is cut: it must never be committed.
    volume.release();
    QCOMPARE(file.write("more").errorText(), written.errorText());
    QCOMPARE(file.commit().errorText(), written.errorText());
    QCOMPARE(readFile(target), QByteArray("old"));
}

void tst_SafeFile::keepsPermissionsAndWritesThroughLinks()
{
    QTemporaryDir dir;
    const QString real = dir.filePath("real.txt");
    writeFile(real, "old");
    QVERIFY(QFile::setPermissions(real, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const QString link = dir.filePath("link.txt");
    QVERIFY(QFile::link(real, link));
    QVERIFY(SafeFile::replace(link, "new").ok());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readFile(real), QByteArray("new"));
    QCOMPARE(QFile::permissions(real),
             QFileDevice::ReadOwner | QFileDevice::ReadUser | QFileDevice::WriteOwner | QFileDevice::WriteUser
                 | QFileDevice::ReadGroup);
    QCOMPARE(namesIn(dir.path()), QStringList({"link.txt", "real.txt"}));

    // A file made read-only is not replaced, though its folder would allow
    // it (checked as a user whom permissions bind).
    const QString readOnly = dir.filePath("read-only.txt");
    writeFile(readOnly, "kept");
    QVERIFY(QFile::setPermissions(readOnly, QFileDevice::Permissions(0x4444)));
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
    {
        AsUnprivilegedUser user;
        const platform::Status refused = SafeFile::replace(readOnly, "new");
        QCOMPARE(refused.errorCode(), int(SafeFile::Refused));
        QVERIFY2(refused.errorText().contains("Permission denied"), qPrintable(refused.errorText()));
    }
    QCOMPARE(readFile(readOnly), QByteArray("kept"));
    // A folder, FIFO or device is never replaced.
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QCOMPARE(SafeFile::replace(dir.filePath("folder"), "x").errorCode(), int(SafeFile::Refused));
}

// The settings hand-over goes through the same path: a full disk keeps the
// file that was there.
void tst_SafeFile::privateFileOnFullDiskKeepsTheOldOne()
{
    SmallVolume volume(1024 * 1024);
    SMALL_VOLUME_OR_SKIP(volume);
    const QString path = volume.filePath("handover.json");
    QVERIFY(platform::PrivateFile::write(path, "{\"old\":1}").ok());
    QVERIFY(volume.fill(0));
    const platform::Status written = platform::PrivateFile::write(path, QByteArray(8192, 'n'));
    QCOMPARE(written.errorCode(), int(platform::PrivateFile::Unwritable));
    QVERIFY2(written.errorText().contains("No space left on device"), qPrintable(written.errorText()));
    QCOMPARE(readFile(path), QByteArray("{\"old\":1}"));
    QCOMPARE(namesIn(volume.path()), QStringList({".filler", "handover.json"}));
}

QTEST_GUILESS_MAIN(tst_SafeFile)
#include "tst_safefile.moc"
