#include "platform/objectstore/CurlObjectStore.h"

#include "platform/files/RegularFile.h"

#include "platform/objectstore/OssError.h"
#include "platform/objectstore/OssSignature.h"

#include <QFile>
#include <QStringList>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

constexpr long kConnectTimeoutMs = 10000;
// An upload that moves no byte for this long is given up, so a dead link
// cannot block its thread for ever. There is no limit on the total time.
constexpr long kStallSeconds = 30;
constexpr long kUploadBufferBytes = 512 * 1024;
// Error bodies are small; anything beyond this is not kept.
constexpr int kMaxAnswerBytes = 1 << 20;

struct Transfer
{
    QFile *file = nullptr;
    bool readFailed = false;
    QByteArray answer;
    QByteArray requestId;
};

std::size_t readBody(char *buffer, std::size_t size, std::size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const qint64 read = transfer->file->read(buffer, qint64(size * count));
    if (read < 0) {
        transfer->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    return std::size_t(read);
}

std::size_t collectAnswer(char *data, std::size_t size, std::size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const std::size_t bytes = size * count;
    const std::size_t room = std::size_t(kMaxAnswerBytes - transfer->answer.size());
    transfer->answer.append(data, int(qMin(bytes, room)));
    return bytes;
}

std::size_t collectHeader(char *data, std::size_t size, std::size_t count, void *userdata)
{
    auto *transfer = static_cast<Transfer *>(userdata);
    const std::size_t bytes = size * count;
    const QByteArray line = QByteArray::fromRawData(data, int(bytes));
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == "x-oss-request-id")
        transfer->requestId = line.mid(colon + 1).trimmed();
    return bytes;
}

struct CurlDeleter
{
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct HeaderListDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

ObjectStoreError localFailure(const char *code, const QString &message)
{
    ObjectStoreError error;
    error.code = QString::fromLatin1(code);
    error.message = message;
    return error;
}

// The key id goes into a header line: printable ASCII only, so that no text
// passed in by a script can add header lines of its own.
bool isPrintableAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

} // namespace

QString ObjectStoreError::text() const
{
    QString line = code + QStringLiteral(": ") + message;
    QStringList context;
    if (httpStatus != 0)
        context << QStringLiteral("HTTP status %1").arg(httpStatus);
    if (!requestId.isEmpty())
        context << QStringLiteral("request id ") + requestId;
    if (!context.isEmpty())
        line += QStringLiteral(" (") + context.join(QStringLiteral(", ")) + QLatin1Char(')');
    return line;
}

std::unique_ptr<ObjectStore> ObjectStore::create(const QString &endpoint,
                                                  const ObjectStoreCredentials &credentials)
{
    return std::make_unique<CurlObjectStore>(endpoint, credentials);
}

CurlObjectStore::CurlObjectStore(const QString &endpoint, const ObjectStoreCredentials &credentials)
    : m_endpoint(OssEndpoint::parse(endpoint))
    , m_credentials(credentials)
{
}

void CurlObjectStore::ensureGlobalSetUp()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<void, ObjectStoreError> CurlObjectStore::checkTarget(const QString &bucket, const QString &key) const
{
    if (!m_endpoint.isValid())
        return localFailure("InvalidEndpoint", QStringLiteral("the object store endpoint is not set or not usable"));
    if (!OssEndpoint::isValidBucketName(bucket))
        return localFailure("InvalidBucketName", QStringLiteral("the bucket name \"%1\" is not valid").arg(bucket));
    if (key.isEmpty())
        return localFailure("InvalidObjectName", QStringLiteral("the object key is empty"));
    if (!isPrintableAscii(m_credentials.accessKeyId))
        return localFailure("InvalidAccessKeyId", QStringLiteral("the access key id is empty or holds characters that are not allowed"));
    return {};
}

ObjectStoreResult CurlObjectStore::putObject(const QString &bucket, const QString &key, const QString &filePath)
{
    ensureGlobalSetUp();
    if (const Result<void, ObjectStoreError> usable = checkTarget(bucket, key); !usable)
        return usable.failure();

    // Opened without blocking and only when it is a regular file: a FIFO or
    // device would hold the caller (the GUI thread) for good.
    QFile file;
    if (const Status opened = RegularFile::openForReading(file, filePath); !opened)
        return localFailure("FileNotReadable", opened.errorText());

    const QByteArray date = OssSignature::httpDate(QDateTime::currentDateTimeUtc());
    // No content type: the store then types the object from its key's
    // extension. The signature covers the empty type.
    const QByteArray toSign = OssSignature::stringToSign(
        "PUT", QByteArray(), QByteArray(), date, {}, OssSignature::canonicalizedResource(bucket, key));
    const QByteArray signature = OssSignature::sign(m_credentials.accessKeySecret.toUtf8(), toSign);

    curl_slist *list = nullptr;
    for (const QByteArray &line :
         {QByteArray("Date: " + date),
          // "Content-Type:" with nothing after it removes the header libcurl
          // would otherwise add to an upload.
          QByteArray("Content-Type:"),
          QByteArray("Authorization: OSS " + m_credentials.accessKeyId.toLatin1() + ':' + signature)}) {
        curl_slist *appended = curl_slist_append(list, line.constData());
        if (!appended) {
            curl_slist_free_all(list);
            return localFailure("NetworkError", QStringLiteral("out of memory"));
        }
        list = appended;
    }
    const std::unique_ptr<curl_slist, HeaderListDeleter> headers(list);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return localFailure("NetworkError", QStringLiteral("cannot create a transfer"));

    Transfer transfer;
    transfer.file = &file;
    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray url = m_endpoint.objectUrl(bucket, key);
    CURL *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // The key goes exactly as signed, "." and ".." segments included.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    // Straight to the store, like the client configuration it replaces: no
    // proxy taken from the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(file.size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collectAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(handle);
    if (transfer.readFailed)
        return localFailure("FileNotReadable", QStringLiteral("cannot read %1: %2").arg(filePath, file.errorString()));
    if (result != CURLE_OK) {
        const char *text = errorText[0] ? errorText : curl_easy_strerror(result);
        return localFailure("NetworkError", QString::fromUtf8(text));
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const QString requestId = QString::fromLatin1(transfer.requestId);
    if (status >= 200 && status < 300)
        return ObjectStoreReceipt{int(status), requestId};

    return OssError::parse(transfer.answer).refusal(int(status), requestId);
}

QString CurlObjectStore::presignedGetUrl(const QString &bucket, const QString &key,
                                         const QDateTime &expires) const
{
    if (!checkTarget(bucket, key))
        return QString();
    const QByteArray expiresText = QByteArray::number(expires.toSecsSinceEpoch());
    const QByteArray toSign = OssSignature::stringToSign(
        "GET", QByteArray(), QByteArray(), expiresText, {}, OssSignature::canonicalizedResource(bucket, key));
    const QByteArray signature = OssSignature::sign(m_credentials.accessKeySecret.toUtf8(), toSign);
    return QString::fromLatin1(m_endpoint.objectUrl(bucket, key) + "?OSSAccessKeyId="
                               + QUrl::toPercentEncoding(m_credentials.accessKeyId)
                               + "&Expires=" + expiresText
                               + "&Signature=" + QUrl::toPercentEncoding(QString::fromLatin1(signature)));
}

} // namespace platform
