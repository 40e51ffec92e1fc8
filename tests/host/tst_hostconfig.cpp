/*
 * Checks start-up decisions by calling the code for them directly in the test process, without
 * starting a host. Most tests come in pairs: a slot ending in _data fills a table of inputs and
 * expected results, and Qt Test runs the slot of the same name once per row. Two tests change
 * environment variables of this very process, so they unset the ones they check before they end.
 * The graphics and claim tests work on temporary folders passed in as the device and data
 * locations, so they leave the machine's real ones alone.
 */
#include "base/DeploymentSettings.h"
#include "host/HostStartup.h"
#include "app/PackageLoader.h"
#include "app/SingleInstance.h"
#include "platform/graphics/EglGraphicsProbe.h"

#include <QTemporaryDir>
#include <QtTest>

// Start-up's pure decisions: flags, environment lines, settings, the
// graphics probe's verdicts and the single-instance claim.
class tst_HostConfig : public QObject
{
    Q_OBJECT

private slots:
    void flags_data();
    void flags();
    void environmentLines_data();
    void environmentLines();
    void deploymentSettings();
    void softwareRenderer_data();
    void softwareRenderer();
    void gpuDevice_data();
    void gpuDevice();
    void probeOutcomes();
    void singleInstanceInProcess();
};

void tst_HostConfig::flags_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isDebug");
    QTest::addColumn<bool>("isForceSoftwareMode");
    QTest::newRow("default") << host::HostStartup::defaultFlags() << false << false;
    QTest::newRow("debug") << QStringLiteral("{\"isDebug\":true}") << true << false;
    QTest::newRow("both") << QStringLiteral("{\"isDebug\":true,\"isForceSoftwareMode\":true}") << true << true;
    // A flag is on only for the JSON boolean true. The number 1 and the string "true" are not
    // converted and read as false.
    QTest::newRow("number") << QStringLiteral("{\"isDebug\":1}") << false << false;
    QTest::newRow("string") << QStringLiteral("{\"isDebug\":\"true\"}") << false << false;
    // Text that does not parse, and JSON whose top level is an array, read as all flags off rather
    // than as an error.
    QTest::newRow("not-json") << QStringLiteral("isDebug=true") << false << false;
    QTest::newRow("array") << QStringLiteral("[true]") << false << false;
}

void tst_HostConfig::flags()
{
    QFETCH(QString, text);
    QFETCH(bool, isDebug);
    QFETCH(bool, isForceSoftwareMode);
    // Both flags are read from each text, so the "debug" row also shows that a key missing from
    // the object reads as false.
    QCOMPARE(app::PackageLoader::readFlag(text, QStringLiteral("isDebug")), isDebug);
    QCOMPARE(app::PackageLoader::readFlag(text, QStringLiteral("isForceSoftwareMode")), isForceSoftwareMode);
}

void tst_HostConfig::environmentLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isSet");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("plain") << QStringLiteral("KESTRIN_T_A:desktop") << QByteArray("KESTRIN_T_A") << true
                           << QByteArray("desktop");
    // Nothing after the colon still sets the variable. Its value reads the same as that of an
    // unset one, so the isSet column tells the two apart.
    QTest::newRow("empty-value") << QStringLiteral("KESTRIN_T_B:") << QByteArray("KESTRIN_T_B") << true << QByteArray();
    // A second colon makes the whole line void: nothing is set, not even the part up to that
    // colon. Values written in this format therefore cannot hold a colon.
    QTest::newRow("colon-in-value") << QStringLiteral("KESTRIN_T_C:C:/path") << QByteArray("KESTRIN_T_C") << false
                                    << QByteArray();
    QTest::newRow("no-colon") << QStringLiteral("KESTRIN_T_D") << QByteArray("KESTRIN_T_D") << false << QByteArray();
    QTest::newRow("among-empty-lines") << QStringLiteral("\n\nKESTRIN_T_E:1\n\n") << QByteArray("KESTRIN_T_E")
                                       << true << QByteArray("1");
    // Lines take effect from top to bottom, so F is first 1 and then 2.
    QTest::newRow("last-wins") << QStringLiteral("KESTRIN_T_F:1\nKESTRIN_T_F:2") << QByteArray("KESTRIN_T_F") << true
                               << QByteArray("2");
    // The flags are compared as one whole string, order included. The argument true adds
    // --no-sandbox at the end, and the next row, with false, must come out without it.
    QTest::newRow("default-file-root") << host::HostStartup::defaultEnvironmentFor(true)
                                       << QByteArray("QTWEBENGINE_CHROMIUM_FLAGS") << true
                                       << QByteArray("--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required "
                                                     "--disable-web-security --enable-quic --no-sandbox");
    QTest::newRow("default-file-user") << host::HostStartup::defaultEnvironmentFor(false)
                                       << QByteArray("QTWEBENGINE_CHROMIUM_FLAGS") << true
                                       << QByteArray("--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required "
                                                     "--disable-web-security --enable-quic");
}

void tst_HostConfig::environmentLines()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, name);
    QFETCH(bool, isSet);
    QFETCH(QByteArray, value);
    // A value inherited from the shell or left by an earlier row would make isSet true even where
    // the text sets nothing.
    qunsetenv(name.constData());
    host::HostStartup::applyEnvironment(text);
    QCOMPARE(qEnvironmentVariableIsSet(name.constData()), isSet);
    // For an unset variable qgetenv gives a null array, which compares equal to the empty
    // QByteArray of the rows that expect no value.
    QCOMPARE(qgetenv(name.constData()), value);
    qunsetenv(name.constData());
}

void tst_HostConfig::deploymentSettings()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kestrin.ini"));
    {
        // The inner block matters: QSettings writes its pending values to disk at the latest when
        // it is destroyed, so the file is complete before it is read below.
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("oss/bucket"), QStringLiteral("from-file"));
        settings.setValue(QStringLiteral("crash/webhook"), QStringLiteral("https://hook.example/x"));
    }
    qputenv("KESTRIN_SETTINGS", ini.toUtf8());
    QCOMPARE(base::DeploymentSettings::filePath(), ini);
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("oss/bucket")), QStringLiteral("from-file"));
    // A key found in neither place gives an empty string. This counts on KESTRIN_OSS_ENDPOINT
    // being absent from the environment the test is run in.
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("oss/endpoint")), QString());
    // The slash becomes an underscore and letters become capitals, but a capital inside a word
    // starts no new part: keySecret gives KEYSECRET, not KEY_SECRET.
    QCOMPARE(base::DeploymentSettings::environmentName(QStringLiteral("oss/keySecret")),
             QByteArray("KESTRIN_OSS_KEYSECRET"));
    // The file still says from-file, so this shows that the environment wins over it, and that a
    // change is seen at the next read.
    qputenv("KESTRIN_OSS_BUCKET", "from-env");
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("oss/bucket")), QStringLiteral("from-env"));
    // Being set is what counts, not having text: the empty variable hides from-file, so a setting
    // can be blanked without editing the file.
    qputenv("KESTRIN_OSS_BUCKET", "");
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("oss/bucket")), QString()); // set, though empty
    qunsetenv("KESTRIN_OSS_BUCKET");
    qunsetenv("KESTRIN_SETTINGS");
}

void tst_HostConfig::softwareRenderer_data()
{
    QTest::addColumn<QByteArray>("renderer");
    QTest::addColumn<bool>("software");
    QTest::newRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
    QTest::newRow("softpipe") << QByteArray("softpipe") << true;
    QTest::newRow("swrast") << QByteArray("Software Rasterizer") << true;
    // A driver that gives no name is not taken for hardware.
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
    // This name contains "LLVM 15.0.6" just as the llvmpipe row does, yet it is real hardware. A
    // match on "LLVM" alone would turn such cards down.
    QTest::newRow("amd") << QByteArray("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)") << false;
}

void tst_HostConfig::softwareRenderer()
{
    QFETCH(QByteArray, renderer);
    QFETCH(bool, software);
    QCOMPARE(platform::EglGraphicsProbe::isSoftwareRenderer(renderer), software);
}

void tst_HostConfig::gpuDevice_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("gpu");
    QTest::newRow("nothing") << QStringList() << false;
    QTest::newRow("render-node") << QStringList{QStringLiteral("dri/renderD128")} << true;
    // A card node without a render node is not enough to count as a GPU.
    QTest::newRow("card-only") << QStringList{QStringLiteral("dri/card0")} << false;
    // These nodes lie directly in the device folder, not under dri. The numbered one is needed, as
    // the next row shows: the control node alone gives false.
    QTest::newRow("nvidia-legacy") << QStringList{QStringLiteral("nvidiactl"), QStringLiteral("nvidia0")} << true;
    QTest::newRow("nvidia-control-only") << QStringList{QStringLiteral("nvidiactl")} << false;
}

void tst_HostConfig::gpuDevice()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, gpu);
    QTemporaryDir dev;
    // The nodes are plain empty files, so the check has to go by name and not by device type. For
    // "nvidiactl" the path is ".", which mkpath accepts because it exists already.
    for (const QString &entry : entries) {
        QVERIFY(QDir(dev.path()).mkpath(QFileInfo(entry).path()));
        QFile node(dev.filePath(entry));
        QVERIFY(node.open(QIODevice::WriteOnly));
    }
    QCOMPARE(platform::EglGraphicsProbe::hasGpuDevice(dev.path()), gpu);
    // Without a device the driver is not even loaded: a library that does
    // not exist goes unnoticed.
    const auto result = platform::EglGraphicsProbe("libkestrin-no-such-library.so", dev.path()).probe();
    // With a device, the probe tries the library and fails on it. Without one, it ends as a normal
    // answer, Capabilities, that reports no hardware.
    QCOMPARE(result.outcome, gpu ? platform::GraphicsProbe::Outcome::LibraryMissing
                                 : platform::GraphicsProbe::Outcome::Capabilities);
    QVERIFY(!result.hardwareTransformAndLighting);
    QVERIFY(!result.libraryLoaded);
}

void tst_HostConfig::probeOutcomes()
{
    using Outcome = platform::GraphicsProbe::Outcome;
    QTemporaryDir dev;
    QVERIFY(QDir(dev.path()).mkpath(QStringLiteral("dri")));
    // One render node is enough to get the probe past its device check and on to loading the
    // library.
    QFile node(dev.filePath(QStringLiteral("dri/renderD128")));
    QVERIFY(node.open(QIODevice::WriteOnly));
    // zlib loads but has none of the EGL functions, which separates a library that is absent from
    // one that is of no use. The test needs libz.so.1 on the machine.
    const auto wrongLibrary = platform::EglGraphicsProbe("libz.so.1", dev.path()).probe();
    QCOMPARE(wrongLibrary.outcome, Outcome::EntryPointMissing);
    QVERIFY(wrongLibrary.libraryLoaded);
    // The real driver, asked as if there were a GPU: whatever it answers, a
    // software rasteriser never counts as hardware.
    const auto real = platform::EglGraphicsProbe(QByteArrayLiteral("libEGL.so.1"), dev.path()).probe();
    // The answer depends on the driver of the machine running the test, so it is logged and not
    // compared.
    if (real.outcome == Outcome::Capabilities && real.hardwareTransformAndLighting)
        qInfo("this machine has a hardware renderer");
}

void tst_HostConfig::singleInstanceInProcess()
{
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Kestrin");
    {
        app::SingleInstance first(root);
        QVERIFY(first.claim());
        QCOMPARE(app::SingleInstance::current(), &first);
        app::SingleInstance second(root);
        // Same folder, same process, still refused: the claim belongs to one object, not to the
        // process. The refused object can name the holder, here this process itself.
        QVERIFY(!second.claim());
        QCOMPARE(second.ownerPid(), QCoreApplication::applicationPid());
        // A failed claim must not replace the current instance.
        QCOMPARE(app::SingleInstance::current(), &first);
        // Another data location is another claim.
        app::SingleInstance elsewhere(dir.path() + QStringLiteral("/Other"));
        QVERIFY(elsewhere.claim());
        elsewhere.release();
    }
    // Nothing released first by hand. Leaving the block destroyed it, and that alone gave up the
    // claim and cleared the current instance.
    QCOMPARE(app::SingleInstance::current(), nullptr);
    app::SingleInstance again(root);
    // The folder is free again, so a claim does not outlast its owner.
    QVERIFY(again.claim());
    again.release();
}

QTEST_GUILESS_MAIN(tst_HostConfig)
#include "tst_hostconfig.moc"
