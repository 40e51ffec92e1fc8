#pragma once

#include <string>

namespace platform::analytics {

// The client's checks on names, ids and string values. Each failing check
// writes its message to standard error, as the rest of the client does.
class Checks final
{
public:
    // 1 to 100 bytes: an ASCII letter, "$" or "_", then ASCII letters,
    // digits, "$" or "_". label names the thing in the message.
    static bool isValidName(const std::string &name, const std::string &label);

    // 1 to 255 bytes of anything.
    static bool isValidId(const std::string &id, const std::string &label);

    // Tab, line feed, carriage return, printable ASCII and well-formed
    // multi-byte sequences (shortest form, no surrogates, at most U+10FFFF).
    // Any other control byte, 0x7F or a cut-off sequence fails.
    static bool isWellFormedUtf8(const std::string &text);

    // Writes message to standard error in one piece, so that messages from
    // several threads do not interleave.
    static void print(const std::string &message);
};

} // namespace platform::analytics
