#pragma once

#include <string>
#include <vector>

namespace platform::analytics {

// Turns a part of serialised records into the body of one batch request:
// "data_list=" + percent-encoded Base64 of the gzip-compressed batch text
// + "&gzip=1".
class BatchEncoder final
{
public:
    // "[" + records joined by "," + "]".
    static std::string batchText(const std::vector<std::string> &records);

    // Deflate at level 9 with the gzip wrapper. False, with a message on
    // standard error, when zlib fails.
    static bool gzip(const std::string &text, std::string &out);

    // The form body around already compressed bytes.
    static std::string formBody(const std::string &compressed);

    // batchText, gzip and formBody in one. False when compression failed.
    static bool encode(const std::vector<std::string> &records, std::string &body);
};

} // namespace platform::analytics
