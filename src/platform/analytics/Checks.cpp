#include "platform/analytics/Checks.h"

#include <cstdio>

namespace platform::analytics {

namespace {

constexpr std::size_t kMaxNameBytes = 100;
constexpr std::size_t kMaxIdBytes = 255;

bool isAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

bool Checks::isValidName(const std::string &name, const std::string &label)
{
    if (name.empty() || name.size() > kMaxNameBytes) {
        print("The " + label + " is empty or too long, max length is 100");
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool allowed = isAsciiLetter(c) || c == '$' || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!allowed) {
            print("The " + label + " need to be a valid variable name.");
            return false;
        }
    }
    return true;
}

bool Checks::isValidId(const std::string &id, const std::string &label)
{
    if (id.empty()) {
        print("The " + label + " is empty.\n");
        return false;
    }
    if (id.size() > kMaxIdBytes) {
        print("The " + label + " is too long, max length is 255.\n");
        return false;
    }
    return true;
}

bool Checks::isWellFormedUtf8(const std::string &text)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) {
                ++i;
                continue;
            }
            return false;
        }
        // Lead byte: the length of the sequence and the range its second
        // byte must fall in to rule out over-long forms, surrogates and
        // code points above U+10FFFF (RFC 3629, section 4).
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if (c == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            length = 3;
        } else if (c == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (!isContinuation(bytes[i + k]))
                return false;
        }
        i += length;
    }
    return true;
}

void Checks::print(const std::string &message)
{
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}

} // namespace platform::analytics
