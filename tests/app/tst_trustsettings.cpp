#include "base/ContentPolicy.h"
#include "base/DeploymentSettings.h"
#include "app/EnvironmentFile.h"

#include "platform/signing/ContentSignature.h"

#include <QTemporaryDir>
#include <QtTest>

using base::ContentPolicy;
using app::EnvironmentFile;
using platform::ContentSignature;

// The settings a deployment's trust rests on: content settings read
// strictly, the environment file filtered under content keys, the version
// floor, and a settings snapshot that nothing changes afterwards.
class tst_TrustSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void contentSettings_data();
    void contentSettings();
    void environmentFile_data();
    void environmentFile();
    void floorIsShippedVersion_data();
    void floorIsShippedVersion();
    // Last: the snapshot is taken once per process.
    void snapshotIgnoresLaterEnvironment();

private:
    QByteArray m_pem;
    QByteArray m_public;
};

void tst_TrustSettings::initTestCase()
{
    QVERIFY(ContentSignature::generateKey(&m_pem, &m_public));
}

void tst_TrustSettings::contentSettings_data()
{
    const QString key = QString::fromLatin1(m_public.toBase64());
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("required");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("keyCount");
    QTest::addColumn<bool>("requireSignatures");
    QTest::newRow("nothing") << "" << "" << true << 0 << false;
    QTest::newRow("one-key") << key << "true" << true << 1 << true;
    QTest::newRow("two-keys") << key + QStringLiteral(" , ") + key << "TRUE" << true << 2 << true;
    QTest::newRow("yes") << key << "yes" << true << 1 << true;
    QTest::newRow("not-required") << key << "false" << true << 1 << false;
    QTest::newRow("extra-character") << key + QStringLiteral("A") << "true" << false << 0 << true;
    QTest::newRow("one-bad-of-two") << key + QStringLiteral(",nokey") << "true" << false << 1 << true;
    QTest::newRow("unknown-boolean") << key << "sure" << false << 1 << true;
    QTest::newRow("required-without-key") << "" << "1" << false << 0 << true;
    QTest::newRow("bad-key-not-required") << "abc" << "false" << false << 0 << true;
}

// Whatever does not parse leaves the settings unusable and refusing, never
// "no checks".
void tst_TrustSettings::contentSettings()
{
    QFETCH(QString, keys);
    QFETCH(QString, required);
    QFETCH(bool, usable);
    QFETCH(int, keyCount);
    QFETCH(bool, requireSignatures);
    const ContentPolicy::Settings settings = ContentPolicy::Settings::parse(keys, required);
    QVERIFY2(settings.error.isEmpty() == usable, qPrintable(settings.error));
    QCOMPARE(settings.publicKeys.size(), keyCount);
    QCOMPARE(settings.requireSignatures, requireSignatures);
    QTemporaryDir data;
    const ContentPolicy policy(settings, data.path());
    if (!usable) {
        QVERIFY(policy.checksSignatures());
        QVERIFY(!policy.admit(data.filePath(QStringLiteral("ui.rcc")), QStringLiteral("ui.rcc")).accepted);
    }
}

void tst_TrustSettings::environmentFile_data()
{
    QTest::addColumn<bool>("restricted");
    QTest::addColumn<bool>("webSecurity");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("flags"); // QTWEBENGINE_CHROMIUM_FLAGS as set, "-" when not set
    QTest::addColumn<QStringList>("others"); // other names set
    QTest::addColumn<int>("refused");
    const QString defaults = QStringLiteral("--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required "
                                            "--disable-web-security --enable-quic");
    const QString line = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS:") + defaults;
    QTest::newRow("no-keys-everything") << false << false << line + "\nQML2_IMPORT_PATH:/x\nKESTRIN_CONTENT_A:b"
                                        << defaults << QStringList{"QML2_IMPORT_PATH", "KESTRIN_CONTENT_A"} << 0;
    QTest::newRow("no-keys-debugging") << false << false << "QTWEBENGINE_CHROMIUM_FLAGS:--remote-debugging-port=9"
                                       << "--remote-debugging-port=9" << QStringList() << 0;
    QTest::newRow("keys-default") << true << false << line << defaults << QStringList() << 0;
    QTest::newRow("keys-graphics") << true << false << "QT_OPENGL:desktop\nQT_ANGLE_PLATFORM:d3d9\nQT_QPA_PLATFORM:x"
                                   << "-" << QStringList{"QT_OPENGL", "QT_ANGLE_PLATFORM"} << 1;
    QTest::newRow("keys-rendering-flags")
        << true << false << "QTWEBENGINE_CHROMIUM_FLAGS:--disable-gpu --use-gl=swiftshader --force-device-scale-factor=1.5"
        << "--disable-gpu --use-gl=swiftshader --force-device-scale-factor=1.5" << QStringList() << 0;
    for (const char *flag : {"--remote-debugging-port=9222", "--remote-debugging-pipe", "--user-data-dir=/tmp/x",
                             "--load-extension=/tmp/e", "--js-flags=--allow-natives-syntax", "--no-sandbox",
                             "--use-gl=../../x", "--enable-logging=stderr"})
        QTest::newRow(flag) << true << false << line + QLatin1Char(' ') + QLatin1String(flag) << defaults
                            << QStringList() << 1;
    QTest::newRow("keys-settings-and-imports")
        << true << false << "KESTRIN_CONTENT_PUBLICKEYS:\nQML2_IMPORT_PATH:/x\nLD_PRELOAD:/x.so" << "-"
        << QStringList() << 3;
    // A line of another form is ignored as always, and named too.
    QTest::newRow("keys-two-colons") << true << false << "QTWEBENGINE_CHROMIUM_FLAGS:--proxy-server=http://a" << "-"
                                     << QStringList() << 1;
    QTest::newRow("web-security") << false << true << line
                                  << "--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required --enable-quic"
                                  << QStringList() << 0;
    QTest::newRow("web-security-refused-line")
        << true << true << "QTWEBENGINE_CHROMIUM_FLAGS:--remote-debugging-port=1"
        << "--ignore-gpu-blacklist --autoplay-policy=no-user-gesture-required --enable-quic" << QStringList() << 1;
}

void tst_TrustSettings::environmentFile()
{
    QFETCH(bool, restricted);
    QFETCH(bool, webSecurity);
    QFETCH(QString, text);
    QFETCH(QString, flags);
    QFETCH(QStringList, others);
    QFETCH(int, refused);
    EnvironmentFile::Rules rules;
    rules.restricted = restricted;
    rules.webSecurity = webSecurity;
    const QString defaults = QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS:--ignore-gpu-blacklist "
                                            "--autoplay-policy=no-user-gesture-required --disable-web-security "
                                            "--enable-quic");
    const EnvironmentFile::Outcome outcome = EnvironmentFile::read(text, defaults, rules);
    QString flagsSet = QStringLiteral("-");
    QStringList set;
    for (const auto &[name, value] : outcome.variables) {
        if (name == "QTWEBENGINE_CHROMIUM_FLAGS")
            flagsSet = QString::fromLocal8Bit(value);
        else
            set << QString::fromLocal8Bit(name);
    }
    QCOMPARE(flagsSet, flags);
    QCOMPARE(set, others);
    QCOMPARE(outcome.refused.size(), refused);
}

void tst_TrustSettings::floorIsShippedVersion_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("no-record-older") << QByteArray() << qint64(2) << false;
    QTest::newRow("no-record-shipped") << QByteArray() << qint64(3) << true;
    QTest::newRow("absurd-record") << QByteArray("{\"ui.rcc\": 1e300}") << qint64(2) << false;
    QTest::newRow("negative-record") << QByteArray("{\"ui.rcc\": -5}") << qint64(2) << false;
    QTest::newRow("text-record") << QByteArray("{\"ui.rcc\": \"9\"}") << qint64(2) << false;
    QTest::newRow("higher-record") << QByteArray("{\"ui.rcc\": 7}") << qint64(5) << false;
    QTest::newRow("newer") << QByteArray("{\"ui.rcc\": 3}") << qint64(4) << true;
}

void tst_TrustSettings::floorIsShippedVersion()
{
    QFETCH(QByteArray, record);
    QFETCH(qint64, offered);
    QFETCH(bool, accepted);
    QTemporaryDir root;
    const QString shipped = root.filePath(QStringLiteral("app"));
    const QString data = root.filePath(QStringLiteral("data"));
    QDir().mkpath(shipped);
    QDir().mkpath(data);
    const auto place = [this](const QString &path, qint64 version) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'k') + QByteArray::number(version));
        file.close();
        QFile signature(ContentSignature::signaturePath(path));
        QVERIFY(signature.open(QIODevice::WriteOnly));
        signature.write(ContentSignature::signFile(path, QStringLiteral("ui.rcc"), version, m_pem).value());
    };
    place(shipped + QStringLiteral("/ui.rcc"), 3);
    place(data + QStringLiteral("/ui.rcc"), offered);
    ContentPolicy::Settings settings = ContentPolicy::Settings::parse(QString::fromLatin1(m_public.toBase64()),
                                                                      QStringLiteral("true"));
    settings.shippedFolder = shipped;
    settings.versionsFile = root.filePath(QStringLiteral("content-versions.json"));
    if (!record.isEmpty()) {
        QFile file(settings.versionsFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(record);
    }
    const ContentPolicy policy(settings, data);
    QCOMPARE(policy.shippedVersion(QStringLiteral("ui.rcc")), qint64(3));
    const ContentPolicy::Decision decision = policy.admit(data + QStringLiteral("/ui.rcc"), QStringLiteral("ui.rcc"));
    QVERIFY2(decision.accepted == accepted, qPrintable(decision.reason));
    if (accepted) {
        QCOMPARE(decision.version, offered);
        QCOMPARE(policy.highestVersion(QStringLiteral("ui.rcc")), offered);
    }
}

void tst_TrustSettings::snapshotIgnoresLaterEnvironment()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kestrin.ini"));
    {
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Unquoted, as a deployment writes it by hand: Qt reads a list.
        file.write("[server]\nallowedOrigins=http://a.test,http://b.test\ncheckHost=true\n"
                   "[content]\npublicKeys=K1,K2\n[ui]\nwatchSettleMs=fast\n");
    }
    qputenv("KESTRIN_SETTINGS", ini.toUtf8());
    qputenv("KESTRIN_NEWSECTION_KEY", "from-start");
    base::DeploymentSettings::load();
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("server/allowedOrigins")),
             QStringLiteral("http://a.test,http://b.test"));
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("content/publicKeys")), QStringLiteral("K1,K2"));
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("newsection/key")), QStringLiteral("from-start"));
    // Set after the snapshot, as the environment file's lines are.
    qputenv("KESTRIN_SERVER_CHECKHOST", "false");
    qputenv("KESTRIN_CONTENT_PUBLICKEYS", "");
    qputenv("KESTRIN_NEWSECTION_KEY", "changed");
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("server/checkHost")), QStringLiteral("true"));
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("content/publicKeys")), QStringLiteral("K1,K2"));
    QCOMPARE(base::DeploymentSettings::value(QStringLiteral("newsection/key")), QStringLiteral("from-start"));
    QCOMPARE(base::DeploymentSettings::flag(QStringLiteral("server/checkHost"), false), true);
    // Other settings stay lenient, and say so.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^setting server/allowedOrigins: .* is not true or false")));
    QCOMPARE(base::DeploymentSettings::flag(QStringLiteral("server/allowedOrigins"), false), false);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^setting ui/watchSettleMs: \"fast\" is not a whole number")));
    QCOMPARE(base::DeploymentSettings::number(QStringLiteral("ui/watchSettleMs"), 200, 0, 1000), qint64(200));
}

QTEST_GUILESS_MAIN(tst_TrustSettings)
#include "tst_trustsettings.moc"
