/*
 * Compares SystemInfo's answers with independent sources on the same Linux machine: files under
 * /proc and /etc, the statvfs call and the df tool. Totals must match exactly, while free space
 * may drift because the disk is in use. Paths without a volume and a null window cover the edge
 * cases.
 */
#include "services/device/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <sys/statvfs.h>

using device::SystemInfo;

namespace {

// Files under /proc end with a newline that the facts do not have. An unreadable file gives an
// empty string.
QString readTrimmed(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll().trimmed());
}

// df's 1-byte blocks: total and used.
bool dfSizes(const QString &path, qlonglong *total, qlonglong *used)
{
    QProcess df;
    df.start(QStringLiteral("df"), {QStringLiteral("-B1"), QStringLiteral("--output=size,used"), path});
    // The outputs stay untouched on this path, so callers must set them beforehand.
    if (!df.waitForFinished() || df.exitCode() != 0)
        return false;
    const QList<QByteArray> lines = df.readAllStandardOutput().trimmed().split('\n');
    const QList<QByteArray> fields = lines.value(1).simplified().split(' ');
    *total = fields.value(0).toLongLong();
    *used = fields.value(1).toLongLong();
    // Missing fields read as 0 above, so the field count is what shows whether the figures are
    // real.
    return fields.size() == 2;
}

} // namespace

class tst_SystemInfo : public QObject
{
    Q_OBJECT

private slots:
    void factsOfThisMachine();
    void space_data();
    void space();
    void spaceOfMissingPath_data();
    void spaceOfMissingPath();
    void diskNames();
    void setWindowBorderWithoutPlatformFunction();
};

void tst_SystemInfo::factsOfThisMachine()
{
    QCOMPARE(SystemInfo::kernelType(), QStringLiteral("linux"));
    QCOMPARE(SystemInfo::kernelVersion(), readTrimmed(QStringLiteral("/proc/sys/kernel/osrelease")));
    QCOMPARE(SystemInfo::bootUniqueId(), readTrimmed(QStringLiteral("/proc/sys/kernel/random/boot_id")));
    // Not every system has this file, for example a minimal container.
    if (QFile::exists(QStringLiteral("/etc/machine-id")))
        QCOMPARE(SystemInfo::machineUniqueId(), readTrimmed(QStringLiteral("/etc/machine-id")));

    // The INI reader removes the quotes around values such as PRETTY_NAME. A key the file lacks
    // gives an empty expected value.
    const QSettings osRelease(QStringLiteral("/etc/os-release"), QSettings::IniFormat);
    QCOMPARE(SystemInfo::productType(), osRelease.value(QStringLiteral("ID")).toString());
    QCOMPARE(SystemInfo::productVersion(), osRelease.value(QStringLiteral("VERSION_ID")).toString());
    QCOMPARE(SystemInfo::prettyProductName(), osRelease.value(QStringLiteral("PRETTY_NAME")).toString());

    // These depend on the machine and the build, so the test asks just that they are filled in.
    for (const QString &fact : {SystemInfo::currentCpuArchitecture(), SystemInfo::buildCpuArchitecture(),
                                SystemInfo::buildAbi()})
        QVERIFY(!fact.isEmpty());

    const QByteArray cpuInfo = [] {
        QFile file(QStringLiteral("/proc/cpuinfo"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Some processors, many ARM ones among them, have no "model name" line; the name is then not
    // checked.
    if (cpuInfo.contains("model name"))
        QVERIFY(!SystemInfo::cpuName().isEmpty() && cpuInfo.contains(SystemInfo::cpuName().toUtf8()));
    // "x86_64" and "arm64" contain "64" and give "64"; "i386" gives "32".
    QCOMPARE(SystemInfo::osBit(), QSysInfo::currentCpuArchitecture().contains(QLatin1String("64"))
                                      ? QStringLiteral("64") : QStringLiteral("32"));
}

void tst_SystemInfo::space_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("temporary-folder") << QDir::tempPath();
    QTest::newRow("root") << "/";
    // A file, not a folder: its volume must be found all the same.
    QTest::newRow("file-in-build-folder") << QCoreApplication::applicationFilePath();
}

void tst_SystemInfo::space()
{
    QFETCH(QString, path);
    struct statvfs volume;
    QCOMPARE(statvfs(QFile::encodeName(path).constData(), &volume), 0);
    qlonglong dfTotal = 0;
    qlonglong dfUsed = 0;
    QVERIFY(dfSizes(path, &dfTotal, &dfUsed));

    const qlonglong total = SystemInfo::totalSpace(path);
    const qlonglong free = SystemInfo::freeSpace(path);
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes make 4096000 bytes.
    // Widening both factors first keeps large disks from overflowing.
    QCOMPARE(total, qlonglong(volume.f_blocks) * qlonglong(volume.f_frsize));
    QCOMPARE(total, dfTotal);
    // All free blocks, the ones kept for root included; other tests write
    // to the same disk meanwhile, so the free figures differ a little.
    const qlonglong slack = 256LL << 20;
    QVERIFY2(qAbs(free - qlonglong(volume.f_bfree) * qlonglong(volume.f_frsize)) < slack, qPrintable(QString::number(free)));
    // df counts used space as total minus all free blocks, so this difference includes root's
    // reserve just as f_bfree does.
    QVERIFY2(qAbs(free - (dfTotal - dfUsed)) < slack, qPrintable(QString::number(free)));
}

void tst_SystemInfo::spaceOfMissingPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QDir::tempPath() + QStringLiteral("/no-such-folder-42/inner");
    QTest::newRow("empty") << "";
}

// The answer is -1 and not 0, since 0 is a valid figure for a full volume.
void tst_SystemInfo::spaceOfMissingPath()
{
    QFETCH(QString, path);
    QCOMPARE(SystemInfo::freeSpace(path), -1LL);
    QCOMPARE(SystemInfo::totalSpace(path), -1LL);
}

void tst_SystemInfo::diskNames()
{
    const QStringList names = SystemInfo::diskNames();
    // The root is the whole expected list, whatever else is mounted.
    QCOMPARE(names, QStringList{QStringLiteral("/")});
}

void tst_SystemInfo::setWindowBorderWithoutPlatformFunction()
{
    QWindow window;
    SystemInfo::setWindowBorder(&window);
    // A null window must be accepted without a crash.
    SystemInfo::setWindowBorder(nullptr);
    QVERIFY(!window.isVisible());
}

// A QWindow needs a GUI application object, so the guiless main would not do here.
QTEST_MAIN(tst_SystemInfo)
#include "tst_systeminfo.moc"
