#include "platform/analytics/BatchEncoder.h"

#include "platform/analytics/Checks.h"

#include <QByteArray>

#include <zlib.h>

namespace platform::analytics {

namespace {

// zlib's output is collected in steps of this size.
constexpr std::size_t kStep = 32768;
// 15 window bits plus 16 selects the gzip wrapper instead of the zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

} // namespace

std::string BatchEncoder::batchText(const std::vector<std::string> &records)
{
    std::size_t size = 2;
    for (const std::string &record : records)
        size += record.size() + 1;
    std::string text;
    text.reserve(size);
    text += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0)
            text += ',';
        text += records[i];
    }
    text += ']';
    return text;
}

struct BatchEncoder::Deflater
{
    z_stream stream{};
    bool ready = false;

    ~Deflater()
    {
        if (ready)
            deflateEnd(&stream);
    }
};

BatchEncoder::BatchEncoder() = default;

BatchEncoder::~BatchEncoder() = default;

bool BatchEncoder::compress(const std::string &text, std::string &out)
{
    out.clear();
    if (!m_deflater)
        m_deflater = std::make_unique<Deflater>();
    z_stream &stream = m_deflater->stream;
    if (m_deflater->ready) {
        // The same state as a fresh deflateInit2, without allocating it.
        if (deflateReset(&stream) != Z_OK) {
            deflateEnd(&stream);
            m_deflater->ready = false;
        }
    }
    if (!m_deflater->ready) {
        stream = z_stream{};
        if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY)
            != Z_OK) {
            Checks::print("deflateInit2 failed while compressing.");
            return false;
        }
        m_deflater->ready = true;
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    out.reserve(text.size() / 4 + 64);
    char step[kStep];
    int result = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef *>(step);
        stream.avail_out = kStep;
        result = deflate(&stream, Z_FINISH);
        if (result == Z_STREAM_ERROR || result == Z_BUF_ERROR) {
            const std::string message = stream.msg ? stream.msg : "";
            deflateEnd(&stream);
            m_deflater->ready = false;
            Checks::print("Exception during zlib compression: (" + std::to_string(result) + ") " + message);
            return false;
        }
        out.append(step, kStep - stream.avail_out);
    } while (result != Z_STREAM_END);
    return true;
}

bool BatchEncoder::gzip(const std::string &text, std::string &out)
{
    BatchEncoder encoder;
    return encoder.compress(text, out);
}

std::string BatchEncoder::formBody(const std::string &compressed)
{
    // Base64 with the standard alphabet and padding, then every byte but the
    // unreserved ones (letters, digits, "-", "_", ".", "~") as %XX.
    const QByteArray base64 =
        QByteArray::fromRawData(compressed.data(), static_cast<int>(compressed.size())).toBase64();
    const QByteArray escaped = base64.toPercentEncoding();
    std::string body;
    body.reserve(escaped.size() + 17);
    body += "data_list=";
    body.append(escaped.constData(), static_cast<std::size_t>(escaped.size()));
    body += "&gzip=1";
    return body;
}

bool BatchEncoder::encodePart(const std::vector<std::string> &records, std::string &body)
{
    std::string compressed;
    if (!compress(batchText(records), compressed))
        return false;
    body = formBody(compressed);
    return true;
}

bool BatchEncoder::encode(const std::vector<std::string> &records, std::string &body)
{
    BatchEncoder encoder;
    return encoder.encodePart(records, body);
}

} // namespace platform::analytics
