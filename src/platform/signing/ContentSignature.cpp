#include "platform/signing/ContentSignature.h"

#include "platform/files/RegularFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>

namespace platform {

namespace {

constexpr int kRawKeyBytes = 32;
constexpr int kSignatureBytes = 64;
// A manifest is a few hundred bytes; anything much larger is not one.
constexpr qint64 kMaxSignatureFileBytes = 64 * 1024;
constexpr qint64 kHashBlockBytes = 1 << 20;

struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key privateKeyFromPem(const QByteArray &pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        return nullptr;
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

ContentSignature::Verdict refused(ContentSignature::Code code, const QString &error)
{
    ContentSignature::Verdict verdict;
    verdict.code = code;
    verdict.error = error;
    return verdict;
}

// SHA-512 of what is left to read in an open file, as lower-case hex.
Result<QByteArray> sha512Of(QFile &file, const QString &path)
{
    // OpenSSL's SHA-512 rather than Qt's: it is several times faster on
    // large packages.
    Context hash(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha512(), nullptr) != 1)
        return failure(QStringLiteral("SHA-512 is not available"));
    QByteArray block(int(kHashBlockBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0)
            return failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (read == 0)
            break;
        EVP_DigestUpdate(hash.get(), block.constData(), std::size_t(read));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1)
        return failure(QStringLiteral("cannot finish the SHA-512 of %1").arg(path));
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

} // namespace

QString ContentSignature::signaturePath(const QString &path)
{
    return path + QStringLiteral(".sig");
}

Result<QByteArray> ContentSignature::sha512OfFile(const QString &path)
{
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, path); !opened)
        return opened.failure();
    return sha512Of(file, path);
}

QByteArray ContentSignature::manifestBytes(const Manifest &manifest)
{
    // Built by hand so that the key order is the documented one; the values
    // go through the JSON writer for escaping.
    const auto text = [](const QString &value) {
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    return "{\"format\":1,\"name\":" + text(manifest.name) + ",\"size\":" + QByteArray::number(manifest.size)
           + ",\"version\":" + QByteArray::number(manifest.version) + ",\"sha512\":\"" + manifest.sha512 + "\"}";
}

ContentSignature::Verdict ContentSignature::readManifest(const QString &signatureFile, const QString &expectedName,
                                                         const QList<QByteArray> &publicKeys)
{
    QFile sigFile;
    if (const Status opened = RegularFile::openForReading(sigFile, signatureFile); !opened)
        return refused(Code::Unreadable, QStringLiteral("no signature: ") + opened.errorText());
    const QByteArray content = sigFile.read(kMaxSignatureFileBytes + 1);
    if (content.size() > kMaxSignatureFileBytes)
        return refused(Code::Malformed, QStringLiteral("%1 is too large for a signature file").arg(signatureFile));
    const int lineEnd = content.indexOf('\n');
    if (lineEnd <= 0)
        return refused(Code::Malformed, QStringLiteral("%1 has no signature line").arg(signatureFile));
    const QByteArray manifestText = content.left(lineEnd);
    const QByteArray signature = QByteArray::fromBase64(content.mid(lineEnd + 1).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (signature.size() != kSignatureBytes)
        return refused(Code::Malformed, QStringLiteral("%1: the signature line is not a Base64 Ed25519 signature")
                                            .arg(signatureFile));

    bool signedByKey = false;
    for (const QByteArray &key : publicKeys)
        signedByKey = signedByKey || verify(manifestText, signature, key);
    if (!signedByKey)
        return refused(Code::BadSignature,
                       QStringLiteral("%1: the signature is not from a configured key").arg(signatureFile));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestText, &parseError);
    const QJsonObject object = document.object();
    Manifest manifest;
    manifest.name = object.value(QLatin1String("name")).toString();
    manifest.size = qint64(object.value(QLatin1String("size")).toDouble(-1));
    manifest.version = qint64(object.value(QLatin1String("version")).toDouble(-1));
    manifest.sha512 = object.value(QLatin1String("sha512")).toString().toLatin1().toLower();
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || object.value(QLatin1String("format")).toInt() != 1 || manifest.name.isEmpty() || manifest.size < 0
        || manifest.version < 0 || manifest.sha512.size() != 128)
        return refused(Code::Malformed, QStringLiteral("%1: the manifest is not of format 1").arg(signatureFile));

    if (manifest.name != expectedName)
        return refused(Code::WrongName, QStringLiteral("%1 is signed as \"%2\", not \"%3\"")
                                            .arg(signatureFile, manifest.name, expectedName));
    Verdict verdict;
    verdict.code = Code::Ok;
    verdict.manifest = manifest;
    return verdict;
}

ContentSignature::Verdict ContentSignature::verifyFile(const QString &path, const QString &signatureFile,
                                                       const QString &expectedName,
                                                       const QList<QByteArray> &publicKeys)
{
    Verdict verdict = readManifest(signatureFile, expectedName, publicKeys);
    if (!verdict.ok())
        return verdict;
    const Manifest &manifest = verdict.manifest;
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, path); !opened)
        return refused(Code::Unreadable, opened.errorText());
    if (file.size() != manifest.size)
        return refused(Code::WrongContent, QStringLiteral("%1 has %2 bytes, its signature says %3")
                                               .arg(path)
                                               .arg(file.size())
                                               .arg(manifest.size));
    // The same open file: the bytes measured are the bytes hashed.
    const Result<QByteArray> digest = sha512Of(file, path);
    if (!digest)
        return refused(Code::Unreadable, digest.errorText());
    if (*digest != manifest.sha512)
        return refused(Code::WrongContent, QStringLiteral("%1 is not the file its signature was made for").arg(path));
    return verdict;
}

ContentSignature::Verdict ContentSignature::readVerified(const QString &path, const QString &signatureFile,
                                                         const QString &expectedName,
                                                         const QList<QByteArray> &publicKeys, QByteArray *bytes)
{
    Verdict verdict = readManifest(signatureFile, expectedName, publicKeys);
    if (!verdict.ok())
        return verdict;
    const Manifest &manifest = verdict.manifest;
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, path); !opened)
        return refused(Code::Unreadable, opened.errorText());
    // The signed size bounds what is read: a file that grows meanwhile is
    // not read past it, and then fails the hash.
    if (file.size() != manifest.size || manifest.size > qint64(std::numeric_limits<int>::max()))
        return refused(Code::WrongContent, QStringLiteral("%1 has %2 bytes, its signature says %3")
                                               .arg(path)
                                               .arg(file.size())
                                               .arg(manifest.size));
    QByteArray content(int(manifest.size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < manifest.size) {
        const qint64 read = file.read(content.data() + done, manifest.size - done);
        if (read < 0)
            return refused(Code::Unreadable, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (read == 0)
            return refused(Code::WrongContent, QStringLiteral("%1 became shorter while it was read").arg(path));
        done += read;
    }
    const QByteArray digest = sha512OfBytes(content);
    if (digest != manifest.sha512)
        return refused(Code::WrongContent, QStringLiteral("%1 is not the file its signature was made for").arg(path));
    *bytes = std::move(content);
    return verdict;
}

ContentSignature::Verdict ContentSignature::copyVerified(const QString &path, const QString &signatureFile,
                                                         const QString &expectedName,
                                                         const QList<QByteArray> &publicKeys, QIODevice &target)
{
    Verdict verdict = readManifest(signatureFile, expectedName, publicKeys);
    if (!verdict.ok())
        return verdict;
    const Manifest &manifest = verdict.manifest;
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, path); !opened)
        return refused(Code::Unreadable, opened.errorText());
    Context hash(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha512(), nullptr) != 1)
        return refused(Code::Unreadable, QStringLiteral("SHA-512 is not available"));
    QByteArray block(int(kHashBlockBytes), Qt::Uninitialized);
    qint64 total = 0;
    while (total <= manifest.size) {
        const qint64 read = file.read(block.data(), qMin<qint64>(block.size(), manifest.size + 1 - total));
        if (read < 0)
            return refused(Code::Unreadable, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (read == 0)
            break;
        if (target.write(block.constData(), read) != read)
            return refused(Code::Unreadable, QStringLiteral("cannot write the copy of %1: %2")
                                                 .arg(path, target.errorString()));
        EVP_DigestUpdate(hash.get(), block.constData(), std::size_t(read));
        total += read;
    }
    if (total != manifest.size)
        return refused(Code::WrongContent,
                       QStringLiteral("%1 has %2 bytes, its signature says %3").arg(path).arg(total).arg(manifest.size));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &length) != 1
        || QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex() != manifest.sha512)
        return refused(Code::WrongContent, QStringLiteral("%1 is not the file its signature was made for").arg(path));
    return verdict;
}

QByteArray ContentSignature::sha512OfBytes(const QByteArray &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), std::size_t(bytes.size()), digest, &length, EVP_sha512(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QList<QByteArray> ContentSignature::parsePublicKeys(const QString &text, QStringList *rejected)
{
    QList<QByteArray> keys;
    const QStringList entries = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        const QByteArray key = QByteArray::fromBase64(entry.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (key.size() == kRawKeyBytes)
            keys << key;
        else if (rejected)
            *rejected << entry.trimmed();
    }
    return keys;
}

bool ContentSignature::generateKey(QByteArray *privatePem, QByteArray *publicRaw)
{
    EVP_PKEY *made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        return false;
    Key key(made);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return false;
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    *privatePem = QByteArray(data, int(length));
    *publicRaw = publicKeyOf(*privatePem);
    return publicRaw->size() == kRawKeyBytes;
}

QByteArray ContentSignature::publicKeyOf(const QByteArray &privatePem)
{
    const Key key = privateKeyFromPem(privatePem);
    if (!key)
        return QByteArray();
    QByteArray raw(kRawKeyBytes, '\0');
    std::size_t length = std::size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(raw.data()), &length) != 1
        || length != std::size_t(kRawKeyBytes))
        return QByteArray();
    return raw;
}

QByteArray ContentSignature::sign(const QByteArray &message, const QByteArray &privatePem)
{
    const Key key = privateKeyFromPem(privatePem);
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return QByteArray();
    QByteArray signature(kSignatureBytes, '\0');
    std::size_t length = std::size_t(signature.size());
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()), std::size_t(message.size()))
            != 1
        || length != std::size_t(kSignatureBytes))
        return QByteArray();
    return signature;
}

bool ContentSignature::verify(const QByteArray &message, const QByteArray &signature, const QByteArray &publicRaw)
{
    if (publicRaw.size() != kRawKeyBytes || signature.size() != kSignatureBytes)
        return false;
    const Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(publicRaw.constData()),
                                              std::size_t(publicRaw.size())));
    Context context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            std::size_t(message.size()))
           == 1;
}

Result<QByteArray> ContentSignature::signFile(const QString &path, const QString &name, qint64 version,
                                              const QByteArray &privatePem)
{
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, path); !opened)
        return opened.failure();
    Manifest manifest;
    manifest.name = name;
    manifest.version = version;
    manifest.size = file.size();
    Result<QByteArray> digest = sha512Of(file, path);
    if (!digest)
        return digest.failure();
    manifest.sha512 = std::move(digest).value();
    const QByteArray text = manifestBytes(manifest);
    const QByteArray signature = sign(text, privatePem);
    if (signature.isEmpty())
        return failure(QStringLiteral("the key is not an Ed25519 private key"));
    return QByteArray(text + '\n' + signature.toBase64() + '\n');
}

} // namespace platform
