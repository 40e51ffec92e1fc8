/*
 * Signs content files with ContentSignature and checks which of them ContentPolicy admits once a
 * file, its signature, its name, its version or the trusted keys change. initTestCase makes the
 * two key pairs that the later tests use, so it has to come first. makePackage writes a file and
 * its signature into a folder shared by the whole run, and a test may then damage either one
 * before it calls admit(). Every policy gets a new data folder, so versions remembered by one do
 * not reach another.
 */
#include "base/ContentPolicy.h"
#include "platform/signing/ContentSignature.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using base::ContentPolicy;
using platform::ContentSignature;

namespace {

struct KeyPair
{
    QByteArray privatePem;
    QByteArray publicRaw;
};

// Ends the process on failure: QVERIFY returns from the enclosing function without a value, so it
// cannot be used in a helper that returns one.
KeyPair newKey()
{
    KeyPair pair;
    if (!ContentSignature::generateKey(&pair.privatePem, &pair.publicRaw))
        qFatal("key generation failed");
    return pair;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate drops the tail of a longer old file, and a short write counts as a failure. The
    // QFile destructor flushes and closes, so the next reader sees all the bytes once this
    // returns.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void flipByte(const QString &path, qint64 at)
{
    QByteArray bytes = readFile(path);
    // Flipping the lowest bit always changes the byte and keeps the length: '1' (0x31) becomes '0'
    // (0x30). The offset must lie inside the file.
    bytes[int(at)] = char(bytes.at(int(at)) ^ 0x01);
    writeFile(path, bytes);
}

} // namespace

// Signatures of content files and the policy that admits them.
class tst_ContentSignature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void opensslAgrees();
    void admit_data();
    void admit();
    void rollbackRefused();
    void copyIsWhatWasVerified();

private:
    QString makePackage(const QString &name, qint64 version, const QByteArray &privatePem);

    QTemporaryDir m_dir;
    KeyPair m_key;
    KeyPair m_other;
};

void tst_ContentSignature::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_key = newKey();
    m_other = newKey();
    QCOMPARE(m_key.publicRaw.size(), 32);
    QCOMPARE(ContentSignature::publicKeyOf(m_key.privatePem), m_key.publicRaw);
}

// The bytes are the same for every name and version, so packages differ only in what is signed
// about them. 5000 numbers of at least one digit plus a space make at least 10000 bytes, which
// keeps flipByte(path, 1000) and left(100) in admit() inside the file.
QString tst_ContentSignature::makePackage(const QString &name, qint64 version, const QByteArray &privatePem)
{
    QDir().mkpath(m_dir.filePath(QStringLiteral("incoming")));
    const QString path = m_dir.filePath(QStringLiteral("incoming/") + name);
    QByteArray content;
    for (int i = 0; i < 5000; ++i)
        content += QByteArray::number(i * 7919) + ' ';
    writeFile(path, content);
    const platform::Result<QByteArray> signature = ContentSignature::signFile(path, name, version, privatePem);
    if (!signature)
        qFatal("signing failed: %s", qPrintable(signature.errorText()));
    writeFile(ContentSignature::signaturePath(path), *signature);
    return path;
}

void tst_ContentSignature::opensslAgrees()
{
    // An independent implementation accepts what we sign.
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl is not installed");
    const QString keyFile = m_dir.filePath(QStringLiteral("key.pem"));
    const QString publicFile = m_dir.filePath(QStringLiteral("public.pem"));
    const QString message = m_dir.filePath(QStringLiteral("message"));
    const QString signatureFile = m_dir.filePath(QStringLiteral("signature"));
    writeFile(keyFile, m_key.privatePem);
    writeFile(message, "{\"format\":1}");
    writeFile(signatureFile, ContentSignature::sign("{\"format\":1}", m_key.privatePem));
    // openssl derives the public key from the PEM itself, so m_key.publicRaw plays no part in this
    // check.
    QCOMPARE(QProcess::execute(openssl, {"pkey", "-in", keyFile, "-pubout", "-out", publicFile}), 0);
    // -rawin passes the message itself instead of a digest of it. The exit code is 0 only when the
    // signature verifies.
    QCOMPARE(QProcess::execute(openssl, {"pkeyutl", "-verify", "-pubin", "-inkey", publicFile, "-rawin", "-in",
                                         message, "-sigfile", signatureFile}),
             0);
}

void tst_ContentSignature::admit_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("required");
    QTest::addColumn<bool>("twoKeys");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("copied"); // what to use is the verified bytes

    QTest::newRow("good") << "" << true << false << true << true;
    QTest::newRow("wrong-key") << "other-key" << true << false << false << false;
    QTest::newRow("rotated-second-key") << "other-key" << true << true << true << true;
    QTest::newRow("flipped-file-byte") << "file-byte" << true << false << false << false;
    QTest::newRow("flipped-signature-byte") << "signature-byte" << true << false << false << false;
    QTest::newRow("flipped-manifest-byte") << "manifest-byte" << true << false << false << false;
    QTest::newRow("signature-of-another-file") << "other-name" << true << false << false << false;
    // Without requireSignatures a missing signature is let through, but one that is present and
    // does not match the file still refuses it.
    QTest::newRow("truncated-file") << "truncated" << false << false << false << false;
    QTest::newRow("missing-required") << "no-signature" << true << false << false << false;
    // The one row where accepted and copied differ: the file may be used, yet no verified bytes
    // come with it.
    QTest::newRow("missing-not-required") << "no-signature" << false << false << true << false;
    QTest::newRow("bad-not-required") << "signature-byte" << false << false << false << false;
}

void tst_ContentSignature::admit()
{
    QFETCH(QString, damage);
    QFETCH(bool, required);
    QFETCH(bool, twoKeys);
    QFETCH(bool, accepted);
    QFETCH(bool, copied);

    QTemporaryDir data;
    const QByteArray signer = damage == QLatin1String("other-key") ? m_other.privatePem : m_key.privatePem;
    const QString path = makePackage(QStringLiteral("ui.rcc"), 1, signer);
    const QString signatureFile = ContentSignature::signaturePath(path);
    // The quoted key and its colon are 10 characters, so manifest-byte hits the byte right after
    // the colon; signature-byte hits the fifth byte after the first line break.
    if (damage == QLatin1String("file-byte"))
        flipByte(path, 1000);
    else if (damage == QLatin1String("signature-byte"))
        flipByte(signatureFile, readFile(signatureFile).indexOf('\n') + 5);
    else if (damage == QLatin1String("manifest-byte"))
        flipByte(signatureFile, readFile(signatureFile).indexOf("\"version\":") + 10);
    else if (damage == QLatin1String("no-signature"))
        QFile::remove(signatureFile);
    else if (damage == QLatin1String("truncated"))
        writeFile(path, readFile(path).left(100));
    else if (damage == QLatin1String("other-name"))
        writeFile(signatureFile, ContentSignature::signFile(path, QStringLiteral("music.rcc"), 1, signer).value());

    ContentPolicy::Settings settings;
    settings.publicKeys = {m_key.publicRaw};
    if (twoKeys)
        settings.publicKeys.prepend(m_other.publicRaw);
    settings.requireSignatures = required;
    const ContentPolicy policy(settings, data.path());
    const ContentPolicy::Decision decision = policy.admit(path, QStringLiteral("ui.rcc"));
    QVERIFY2(decision.accepted == accepted, qPrintable(decision.reason));
    if (accepted) {
        QCOMPARE(!decision.bytes.isEmpty(), copied);
        QCOMPARE(decision.path, path);
        if (copied)
            QCOMPARE(decision.bytes, readFile(path));
    } else {
        QVERIFY(!decision.reason.isEmpty());
        QVERIFY(decision.path.isEmpty());
    }
    // Refused or unverified content must leave no file behind in the copy folder.
    if (!copied)
        QVERIFY(QDir(policy.copyFolder()).entryList(QDir::Files).isEmpty());
}

void tst_ContentSignature::rollbackRefused()
{
    QTemporaryDir data;
    ContentPolicy::Settings settings;
    settings.publicKeys = {m_key.publicRaw};
    settings.requireSignatures = true;
    const ContentPolicy policy(settings, data.path());

    QVERIFY(policy.admit(makePackage(QStringLiteral("ui.rcc"), 5, m_key.privatePem), QStringLiteral("ui.rcc")).accepted);
    QCOMPARE(policy.highestVersion(QStringLiteral("ui.rcc")), qint64(5));
    // The same version again (a restart) is fine; an older one is not.
    QVERIFY(policy.admit(makePackage(QStringLiteral("ui.rcc"), 5, m_key.privatePem), QStringLiteral("ui.rcc")).accepted);
    // Written over version 5 at the same path and with the same key, so only the lower number can
    // cause the refusal.
    const ContentPolicy::Decision older =
        policy.admit(makePackage(QStringLiteral("ui.rcc"), 4, m_key.privatePem), QStringLiteral("ui.rcc"));
    QVERIFY(!older.accepted);
    // Checking the wording keeps a refusal for some other cause, such as a bad signature, from
    // passing.
    QVERIFY2(older.reason.contains(QLatin1String("older")), qPrintable(older.reason));
    // Versions are kept per file name.
    QVERIFY(policy.admit(makePackage(QStringLiteral("music.rcc"), 1, m_key.privatePem), QStringLiteral("music.rcc")).accepted);
    QCOMPARE(policy.highestVersion(QStringLiteral("ui.rcc")), qint64(5));
}

void tst_ContentSignature::copyIsWhatWasVerified()
{
    // Changing the original after the check changes nothing that is used.
    QTemporaryDir data;
    ContentPolicy::Settings settings;
    settings.publicKeys = {m_key.publicRaw};
    const ContentPolicy policy(settings, data.path());
    const QString path = makePackage(QStringLiteral("setup.sh"), 1, m_key.privatePem);
    // With the third argument true, the decision's path must be a file apart from the original,
    // unlike in admit(), where it equals the path passed in.
    const ContentPolicy::Decision decision = policy.admit(path, QStringLiteral("setup.sh"), true);
    QVERIFY2(decision.accepted, qPrintable(decision.reason));
    const QByteArray verified = readFile(decision.path);
    writeFile(path, "#!/bin/sh\necho replaced\n");
    QCOMPARE(readFile(decision.path), verified);
    // The mask leaves out the 0x0700 bits, which describe the current user and on Unix repeat the
    // rights of whichever class applies. What stays must be 0x7000: read, write and execute for
    // the owner, nothing for group or others.
    QCOMPARE(QFile::permissions(decision.path) & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                             | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(tst_ContentSignature)
#include "tst_contentsignature.moc"
