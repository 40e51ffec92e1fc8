#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

namespace platform {

// Detached Ed25519 signatures of content files (UI packages, installers).
//
// The signature file beside a file ("ui.rcc.sig") holds two lines: a UTF-8
// JSON manifest {"format":1,"name":…,"size":…,"version":…,"sha512":…} and the
// Base64 Ed25519 signature over the manifest's exact bytes. Ed25519 signs in
// one shot over the whole message, so the manifest, not the file, is signed;
// the manifest's SHA-512 binds it to the file's bytes, its name and version
// to one file name and a place in its release order.
class ContentSignature final
{
public:
    struct Manifest
    {
        QString name;
        qint64 size = 0;
        qint64 version = 0;
        QByteArray sha512; // lower-case hex
    };

    enum class Code {
        Ok,
        Unreadable,       // the file or its signature file cannot be read
        Malformed,        // the signature file is not a manifest and a signature
        BadSignature,     // no configured key made this signature
        WrongName,        // signed for another file name
        WrongContent,     // size or SHA-512 differ from the file's
    };

    struct Verdict
    {
        Code code = Code::Unreadable;
        QString error; // why, for the log; empty when ok
        Manifest manifest;
        bool ok() const { return code == Code::Ok; }
    };

    // The signature file of path: path + ".sig".
    static QString signaturePath(const QString &path);

    // SHA-512 of a regular file, read in blocks (constant memory), as
    // lower-case hex, or why it cannot be read.
    static Result<QByteArray> sha512OfFile(const QString &path);

    // The manifest's bytes as signed: compact JSON with the keys in a fixed
    // order.
    static QByteArray manifestBytes(const Manifest &manifest);

    // Checks signatureFile against publicKeys (raw 32-byte Ed25519 keys), then
    // that it was made for a file called expectedName with path's bytes.
    static Verdict verifyFile(const QString &path, const QString &signatureFile, const QString &expectedName,
                              const QList<QByteArray> &publicKeys);

    // Checks only the signature file: made by one of publicKeys, for
    // expectedName. Its manifest then names a version that was signed.
    static Verdict readManifest(const QString &signatureFile, const QString &expectedName,
                                const QList<QByteArray> &publicKeys);

    // As verifyFile, reading the file once into *bytes and checking those
    // bytes: what the caller then uses is exactly what was verified, whatever
    // happens to the file afterwards. *bytes is set only when the verdict is
    // ok; no more than the signed size is ever read.
    static Verdict readVerified(const QString &path, const QString &signatureFile, const QString &expectedName,
                                const QList<QByteArray> &publicKeys, QByteArray *bytes);

    // As verifyFile, copying the file into target while hashing what is
    // written: target then holds the verified bytes (constant memory, for
    // files too large to hold, such as installers). On a refusal target may
    // hold part of the file; the caller removes it.
    static Verdict copyVerified(const QString &path, const QString &signatureFile, const QString &expectedName,
                                const QList<QByteArray> &publicKeys, QIODevice &target);

    // SHA-512 of bytes as lower-case hex.
    static QByteArray sha512OfBytes(const QByteArray &bytes);

    // Keys as configured: comma-separated Base64 of raw 32-byte public keys;
    // entries that are not such a key are skipped and named in *rejected.
    static QList<QByteArray> parsePublicKeys(const QString &text, QStringList *rejected = nullptr);

    // --- signing (the signing tool and tests) ---

    // A new key pair: the private key as PKCS#8 PEM, the public key raw.
    static bool generateKey(QByteArray *privatePem, QByteArray *publicRaw);
    // The raw public key of a PEM private key; empty when it is not Ed25519.
    static QByteArray publicKeyOf(const QByteArray &privatePem);
    // The two lines of a signature file for path, signed with privatePem, or
    // why they cannot be made.
    static Result<QByteArray> signFile(const QString &path, const QString &name, qint64 version,
                                       const QByteArray &privatePem);

    // Ed25519 over message; empty when the key is unusable.
    static QByteArray sign(const QByteArray &message, const QByteArray &privatePem);
    static bool verify(const QByteArray &message, const QByteArray &signature, const QByteArray &publicRaw);
};

} // namespace platform
