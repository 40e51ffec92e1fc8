/*
 * Checks what is reported about a Linux machine in two ways. The parsing functions get fixed text,
 * and the adapter lookup gets a small device tree built in a temporary folder, so those results do
 * not depend on the host. The last test asks the real machine and compares the answers with lscpu,
 * uname and sysfs, so how much it can check varies with where it runs.
 */
#include "platform/sysinfo/LinuxMachineInfo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using platform::LinuxMachineInfo;

namespace {

// A small database in the pci.ids layout: vendors start in the first column, their devices follow
// after one tab and subsystems after two. The last entry looks like a vendor but stands after the
// class list, so a reader that runs on past the classes would find it.
const QByteArray kPciIds =
    "# List of PCI ID's\n"
    "#\n"
    "10de  NVIDIA Corporation\n"
    "\t1e87  TU104 [GeForce RTX 2080 Rev. A]\n"
    "\t\t10de 12ae  TU104 [GeForce RTX 2080 Founders Edition]\n"
    "\t1eb8  TU104GL [Tesla T4]\n"
    "1234  Technical Corp.\n"
    "\t1111  QEMU Virtual Video Controller\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n"
    "abcd  Listed after the classes\n";

// QVERIFY returns from this helper only. A file that cannot be opened marks the test as failed,
// but the caller carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    // QFile does not create missing folders, and each device in the fake tree has a folder of its
    // own.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class tst_LinuxMachineInfo : public QObject
{
    Q_OBJECT

private slots:
    void cpuModelName_data();
    void cpuModelName();
    void is64BitMachine_data();
    void is64BitMachine();
    void pciDeviceName_data();
    void pciDeviceName();
    void displayAdapterFromSysfs_data();
    void displayAdapterFromSysfs();
    void thisMachine();
};

void tst_LinuxMachineInfo::cpuModelName_data()
{
    QTest::addColumn<QByteArray>("cpuInfo");
    QTest::addColumn<QString>("name");
    // The "model" line comes before "model name", so matching on the shorter key would give 1.
    QTest::newRow("x86") << QByteArray("processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\n"
                                       "model\t\t: 1\nmodel name\t: AMD EPYC 7B13 64-Core Processor\n")
                         << "AMD EPYC 7B13 64-Core Processor";
    QTest::newRow("first-processor") << QByteArray("model name\t: First\n\nprocessor\t: 1\nmodel name\t: Second\n")
                                     << "First";
    // Only the first colon separates key from value; later ones belong to the name.
    QTest::newRow("colon-in-name") << QByteArray("model name\t: Vendor: Model 9\n") << "Vendor: Model 9";
    // Without a model name line the result is an empty string, and no other field is used in its
    // place.
    QTest::newRow("arm-without-model-name") << QByteArray("processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n")
                                            << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void tst_LinuxMachineInfo::cpuModelName()
{
    QFETCH(QByteArray, cpuInfo);
    QFETCH(QString, name);
    QCOMPARE(LinuxMachineInfo::cpuModelName(cpuInfo), name);
}

void tst_LinuxMachineInfo::is64BitMachine_data()
{
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<bool>("is64");
    // Looking for the digits 64 would not be enough: s390x is a 64-bit machine, while s390 in the
    // second list is not.
    for (const char *name : {"x86_64", "aarch64", "ppc64le", "riscv64", "s390x", "loongarch64"})
        QTest::newRow(name) << QByteArray(name) << true;
    for (const char *name : {"i686", "i386", "armv7l", "s390", "mips"})
        QTest::newRow(name) << QByteArray(name) << false;
}

void tst_LinuxMachineInfo::is64BitMachine()
{
    QFETCH(QByteArray, machine);
    QFETCH(bool, is64);
    QCOMPARE(LinuxMachineInfo::is64BitMachine(machine), is64);
}

void tst_LinuxMachineInfo::pciDeviceName_data()
{
    QTest::addColumn<uint>("vendor");
    QTest::addColumn<uint>("device");
    QTest::addColumn<QString>("name");
    QTest::newRow("known") << 0x10deu << 0x1e87u << "NVIDIA Corporation TU104 [GeForce RTX 2080 Rev. A]";
    // The two-tab line before this device must be skipped without ending the vendor's list.
    QTest::newRow("after-a-subsystem-line") << 0x10deu << 0x1eb8u << "NVIDIA Corporation TU104GL [Tesla T4]";
    // 12ae appears under this vendor only as part of a subsystem line, so the answer falls back to
    // the vendor's name and the device number in hex.
    QTest::newRow("subsystem-is-not-a-device") << 0x10deu << 0x12aeu << "NVIDIA Corporation Device 12ae";
    // 1e87 is listed, but under 10de. A device number means something only within its own vendor.
    QTest::newRow("other-vendors-device") << 0x1234u << 0x1e87u << "Technical Corp. Device 1e87";
    QTest::newRow("last-vendor") << 0x1234u << 0x1111u << "Technical Corp. QEMU Virtual Video Controller";
    // With no vendor name both numbers are shown, each padded to four hex digits: 0x0001 becomes
    // 0001.
    QTest::newRow("unknown-vendor") << 0x5853u << 0x0001u << "Device 5853:0001";
    QTest::newRow("class-list-is-not-vendors") << 0xabcdu << 0x0001u << "Device abcd:0001";
}

void tst_LinuxMachineInfo::pciDeviceName()
{
    QFETCH(uint, vendor);
    QFETCH(uint, device);
    QFETCH(QString, name);
    QBuffer ids;
    // The data has to be set before the buffer is opened, as QBuffer ignores setData while open.
    ids.setData(kPciIds);
    QVERIFY(ids.open(QIODevice::ReadOnly));
    QCOMPARE(LinuxMachineInfo::pciDeviceName(ids, quint16(vendor), quint16(device)), name);
}

void tst_LinuxMachineInfo::displayAdapterFromSysfs_data()
{
    QTest::addColumn<QStringList>("devices"); // "address class vendor device"
    QTest::addColumn<bool>("withDatabase");
    QTest::addColumn<QString>("adapter");
    // Two devices have a display class, 0x0302 and 0x0300. The one at 00:02.0 is expected although
    // it is created after 00:03.0, so address order decides and not order of creation.
    QTest::newRow("first-display-controller")
        << QStringList{"0000:00:00.0 0x060000 0x8086 0x0d57", "0000:00:03.0 0x030200 0x10de 0x1eb8",
                       "0000:00:02.0 0x030000 0x1234 0x1111"}
        << true << "Technical Corp. QEMU Virtual Video Controller";
    QTest::newRow("no-display-controller")
        << QStringList{"0000:00:00.0 0x060000 0x8086 0x0d57", "0000:00:01.0 0x020000 0x1af4 0x1041"} << true << "";
    QTest::newRow("without-database") << QStringList{"0000:01:00.0 0x030000 0x10de 0x1e87"} << false
                                      << "Device 10de:1e87";
}

void tst_LinuxMachineInfo::displayAdapterFromSysfs()
{
    QFETCH(QStringList, devices);
    QFETCH(bool, withDatabase);
    QFETCH(QString, adapter);
    QTemporaryDir root;
    LinuxMachineInfo::Sources sources;
    sources.pciDevices = root.filePath(QStringLiteral("devices"));
    // The first path never exists, so the lookup has to go on to the second. In the row without a
    // database neither exists, and the numbers alone make up the name.
    sources.pciIds = QStringList{root.filePath(QStringLiteral("missing.ids")), root.filePath(QStringLiteral("pci.ids"))};
    if (withDatabase)
        writeFile(root.filePath(QStringLiteral("pci.ids")), kPciIds);
    for (const QString &line : devices) {
        const QStringList fields = line.split(QLatin1Char(' '));
        const QString folder = sources.pciDevices + QLatin1Char('/') + fields.at(0) + QLatin1Char('/');
        // Sysfs ends these values with a newline, so the reader has to cope with one here too.
        writeFile(folder + QStringLiteral("class"), fields.at(1).toLatin1() + '\n');
        writeFile(folder + QStringLiteral("vendor"), fields.at(2).toLatin1() + '\n');
        writeFile(folder + QStringLiteral("device"), fields.at(3).toLatin1() + '\n');
    }
    QCOMPARE(LinuxMachineInfo(sources).displayAdapter(), adapter);
}

void tst_LinuxMachineInfo::thisMachine()
{
    LinuxMachineInfo machine;

    // lscpu reads the same name from the kernel on its own.
    QProcess lscpu;
    lscpu.start(QStringLiteral("lscpu"), QStringList());
    // This also fails when the program cannot be started, so the test needs lscpu, and uname
    // below, on the host.
    QVERIFY(lscpu.waitForFinished());
    QString expectedCpu;
    const QList<QByteArray> lines = lscpu.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // The label is 11 characters long, and the rest is trimmed of its padding. If no line
        // starts with it, the expected name stays empty and the comparison below is skipped.
        if (line.startsWith("Model name:"))
            expectedCpu = QString::fromUtf8(line.mid(11).trimmed());
    }
    if (QFile::exists(QStringLiteral("/proc/cpuinfo")) && !expectedCpu.isEmpty())
        QCOMPARE(machine.cpuName(), expectedCpu);

    QProcess uname;
    uname.start(QStringLiteral("uname"), {QStringLiteral("-m")});
    QVERIFY(uname.waitForFinished());
    const QByteArray kernelMachine = uname.readAllStandardOutput().trimmed();
    // The kernel's word size, whatever this build is.
    QCOMPARE(machine.is64BitOperatingSystem(), LinuxMachineInfo::is64BitMachine(kernelMachine));
    // The comparison above uses is64BitMachine for its expected value, so a wrong answer there
    // could go unnoticed. This check does not rely on it.
    if (kernelMachine == "x86_64")
        QVERIFY(machine.is64BitOperatingSystem());

    // An adapter is named exactly when the machine has a display controller.
    bool hasDisplay = false;
    // If the folder does not exist the list is empty, and the adapter's name is then expected to
    // be empty as well.
    const QStringList addresses = QDir(QStringLiteral("/sys/bus/pci/devices")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &address : addresses) {
        QFile deviceClass(QStringLiteral("/sys/bus/pci/devices/%1/class").arg(address));
        // The first two hex digits are the base class, so 0x030000 and 0x030200 both count as
        // display controllers.
        if (deviceClass.open(QIODevice::ReadOnly) && deviceClass.readAll().startsWith("0x03"))
            hasDisplay = true;
    }
    QCOMPARE(!machine.displayAdapter().isEmpty(), hasDisplay);
}

// No GUI application is created, so the tests run without a display server.
QTEST_GUILESS_MAIN(tst_LinuxMachineInfo)
#include "tst_linuxmachineinfo.moc"
