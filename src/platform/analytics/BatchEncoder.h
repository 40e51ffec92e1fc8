#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::analytics {

// Turns a part of serialised records into the body of one batch request:
// "data_list=" + percent-encoded Base64 of the gzip-compressed batch text
// + "&gzip=1".
//
// An encoder object keeps its compressor between batches: level 9 needs some
// 270 KB of state, set up once instead of for every batch. One thread at a
// time per object; the static functions use a compressor of their own.
class BatchEncoder final
{
public:
    BatchEncoder();
    ~BatchEncoder();
    BatchEncoder(const BatchEncoder &) = delete;
    BatchEncoder &operator=(const BatchEncoder &) = delete;

    // What gzip() and encode() do, on this object's compressor.
    bool compress(const std::string &text, std::string &out);
    bool encodePart(const std::vector<std::string> &records, std::string &body);

    // "[" + records joined by "," + "]".
    static std::string batchText(const std::vector<std::string> &records);

    // Deflate at level 9 with the gzip wrapper. False, with a message on
    // standard error, when zlib fails.
    static bool gzip(const std::string &text, std::string &out);

    // The form body around already compressed bytes.
    static std::string formBody(const std::string &compressed);

    // batchText, gzip and formBody in one. False when compression failed.
    static bool encode(const std::vector<std::string> &records, std::string &body);

private:
    struct Deflater;
    std::unique_ptr<Deflater> m_deflater;
};

} // namespace platform::analytics
