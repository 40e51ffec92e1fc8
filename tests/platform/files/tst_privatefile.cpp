/*
 * Runs PrivateFile against real files in temporary folders and checks both the returned results
 * and what is left on disk. One test follows a file from write to take, which hands over the bytes
 * and removes the name; another writes where a symbolic link already stands. The table-driven test
 * makes its own files with a chosen mode and age, so that take meets files that write would not
 * have made.
 */
#include "platform/files/PrivateFile.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

using platform::PrivateFile;

// Files that hold secrets: only this user can read what is written, and only
// a recent file nobody else could read or write is believed.
class tst_PrivateFile : public QObject
{
    Q_OBJECT

private slots:
    void writtenFileIsOwnersAlone();
    void linkAtTheNameIsReplacedNotFollowed();
    void takeBelievesOnlyPrivateRecentFiles_data();
    void takeBelievesOnlyPrivateRecentFiles();
};

void tst_PrivateFile::writtenFileIsOwnersAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    QVERIFY(PrivateFile::write(path, "token").ok());
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare
    // with 0600.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
    QVERIFY(!PrivateFile::othersMayRead(path));

    const platform::Result<QByteArray> taken = PrivateFile::take(path, 60, 1024);
    QVERIFY(taken.ok());
    QCOMPARE(taken.value(), QByteArray("token"));
    QVERIFY(!QFileInfo::exists(path));
    // The first take removed the file, so the same call now finds nothing: a secret can be taken
    // once.
    QCOMPARE(PrivateFile::take(path, 60, 1024).errorCode(), int(PrivateFile::Missing));

    const platform::Status unwritable = PrivateFile::write(dir.filePath(QStringLiteral("no/such/secret")), "x");
    QCOMPARE(unwritable.errorCode(), int(PrivateFile::Unwritable));
    QVERIFY(unwritable.errorText().contains(QStringLiteral("no/such/secret")));
}

void tst_PrivateFile::linkAtTheNameIsReplacedNotFollowed()
{
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QFile(elsewhere).open(QIODevice::WriteOnly));
    const QString path = dir.filePath(QStringLiteral("secret"));
    QVERIFY(QFile::link(elsewhere, path));
    QVERIFY(PrivateFile::write(path, "token").ok());
    QVERIFY(!QFileInfo(path).isSymLink());
    // The link led to an empty file; had the write followed it, the five bytes of the token would
    // be there.
    QCOMPARE(QFileInfo(elsewhere).size(), 0);
}

void tst_PrivateFile::takeBelievesOnlyPrivateRecentFiles_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("believed");
    QTest::newRow("private, recent") << 0600 << 0 << true;
    QTest::newRow("group may read") << 0640 << 0 << false;
    QTest::newRow("others may write") << 0602 << 0 << false;
    QTest::newRow("too old") << 0600 << 600 << false;
}

void tst_PrivateFile::takeBelievesOnlyPrivateRecentFiles()
{
    QFETCH(int, mode);
    QFETCH(int, ageSeconds);
    QFETCH(bool, believed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("secret"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("token");
    }
    const QByteArray native = QFile::encodeName(path);
    // The umask can strip bits from a newly created file, so the mode is set explicitly.
    QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
    if (ageSeconds > 0) {
        // 600 seconds back is well past the 120 that take is given below; rows with age 0 keep the
        // time of writing.
        const time_t then = time(nullptr) - ageSeconds;
        const utimbuf times{then, then};
        QCOMPARE(::utime(native.constData(), &times), 0);
    }
    // Just the read bits count here: 0640 & 044 is 040, so others may read, but 0602 & 044 is 0,
    // though take still refuses that file for its write bit.
    QCOMPARE(PrivateFile::othersMayRead(path), (mode & 044) != 0);
    const platform::Result<QByteArray> taken = PrivateFile::take(path, 120, 1024);
    QCOMPARE(taken.ok(), believed);
    if (!believed)
        QCOMPARE(taken.errorCode(), int(PrivateFile::Untrusted));
    // Read or not, it is gone.
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(tst_PrivateFile)
#include "tst_privatefile.moc"
