#pragma once

#include "platform/analytics/Properties.h"

#include <string>

namespace platform::analytics {

// Writes records in the compact form the analytics server and the staging
// file share: no white space, keys of every object in ascending byte order
// and unescaped, and only the escapes of the record format in strings.
class RecordWriter final
{
public:
    static std::string write(const Properties &object);

    static void appendObject(std::string &out, const Properties &object);
    static void appendValue(std::string &out, const Properties::Value &value);
    // '"' and '\' get a backslash; backspace, tab, line feed, form feed and
    // carriage return become \b \t \n \f \r; every other byte is copied.
    static void appendString(std::string &out, const std::string &text);
    // "YYYY-MM-DD hh:mm:ss.mmm" in local time (in UTC for a time beyond
    // what the system's calendar can convert).
    static std::string localTimeText(const DateTime &time);
};

} // namespace platform::analytics
