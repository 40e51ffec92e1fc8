// kestrin-sign: makes signing keys, signs content files and checks them.
//   kestrin-sign keygen [--out <private key file>]
//   kestrin-sign sign <file> --key <private key file> --version <N> [--name <name>]
//   kestrin-sign verify <file> --pubkey <Base64 public key>[,<key>…] [--name <name>]

#include "platform/signing/ContentSignature.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

using platform::ContentSignature;

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: kestrin-sign keygen [--out <private key file>]\n"
                 "       kestrin-sign sign <file> --key <private key file> --version <N> [--name <name>]\n"
                 "       kestrin-sign verify <file> --pubkey <Base64 key>[,<key>...] [--name <name>]\n");
    return 2;
}

QString option(const QStringList &arguments, const QString &name)
{
    const int at = arguments.indexOf(name);
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

int fail(const QString &text)
{
    std::fprintf(stderr, "kestrin-sign: %s\n", qPrintable(text));
    return 1;
}

int keygen(const QStringList &arguments)
{
    QString out = option(arguments, QStringLiteral("--out"));
    if (out.isEmpty())
        out = QStringLiteral("kestrin-signing.key");
    if (QFileInfo::exists(out))
        return fail(QStringLiteral("%1 exists already; not overwritten").arg(out));
    QByteArray privatePem;
    QByteArray publicRaw;
    if (!ContentSignature::generateKey(&privatePem, &publicRaw))
        return fail(QStringLiteral("key generation failed"));
    QSaveFile file(out);
    // 0600 before any byte is written.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(privatePem) != privatePem.size() || !file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(out, file.errorString()));
    std::printf("%s\n", publicRaw.toBase64().constData());
    std::fprintf(stderr, "private key written to %s; the line above is its public key for content/publicKeys\n",
                 qPrintable(out));
    return 0;
}

int sign(const QStringList &arguments)
{
    if (arguments.size() < 3)
        return usage();
    const QString path = arguments.at(2);
    const QString keyFile = option(arguments, QStringLiteral("--key"));
    bool numeric = false;
    const qint64 version = option(arguments, QStringLiteral("--version")).toLongLong(&numeric);
    if (keyFile.isEmpty() || !numeric || version < 0)
        return usage();
    QString name = option(arguments, QStringLiteral("--name"));
    if (name.isEmpty())
        name = QFileInfo(path).fileName();
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(keyFile, key.errorString()));
    const platform::Result<QByteArray> signed_ = ContentSignature::signFile(path, name, version, key.readAll());
    if (!signed_)
        return fail(signed_.errorText());
    const QByteArray &signature = *signed_;
    QSaveFile out(ContentSignature::signaturePath(path));
    if (!out.open(QIODevice::WriteOnly) || out.write(signature) != signature.size() || !out.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
    std::printf("%s", signature.left(signature.indexOf('\n') + 1).constData());
    return 0;
}

int verify(const QStringList &arguments)
{
    if (arguments.size() < 3)
        return usage();
    const QString path = arguments.at(2);
    QStringList rejected;
    const QList<QByteArray> keys =
        ContentSignature::parsePublicKeys(option(arguments, QStringLiteral("--pubkey")), &rejected);
    if (!rejected.isEmpty())
        return fail(QStringLiteral("not a Base64 Ed25519 public key: %1").arg(rejected.join(QLatin1Char(','))));
    if (keys.isEmpty())
        return usage();
    QString name = option(arguments, QStringLiteral("--name"));
    if (name.isEmpty())
        name = QFileInfo(path).fileName();
    const ContentSignature::Verdict verdict =
        ContentSignature::verifyFile(path, ContentSignature::signaturePath(path), name, keys);
    if (!verdict.ok())
        return fail(verdict.error);
    std::printf("good signature: %s version %lld\n", qPrintable(verdict.manifest.name),
                static_cast<long long>(verdict.manifest.version));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString command = arguments.value(1);
    if (command == QLatin1String("keygen"))
        return keygen(arguments);
    if (command == QLatin1String("sign"))
        return sign(arguments);
    if (command == QLatin1String("verify"))
        return verify(arguments);
    return usage();
}
