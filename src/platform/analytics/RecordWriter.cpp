#include "platform/analytics/RecordWriter.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace platform::analytics {

namespace {

template<typename... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The local time of seconds since 1970 whatever the width of time_t (32 bits
// on some Windows toolchains): false when the system cannot tell it.
bool localTime(std::int64_t seconds, std::tm *parts)
{
#ifdef _WIN32
    const __time64_t value = seconds;
    return _localtime64_s(parts, &value) == 0;
#else
    const auto value = static_cast<std::time_t>(seconds);
    if (static_cast<std::int64_t>(value) != seconds)
        return false;
    return localtime_r(&value, parts) != nullptr;
#endif
}

// The UTC date and time of seconds since 1970, counted in 64 bits (the
// proleptic Gregorian calendar, in eras of 400 years).
std::tm universalTime(std::int64_t seconds)
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468; // from 1970-01-01 to 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    std::tm parts{};
    parts.tm_year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0) - 1900);
    parts.tm_mon = int(month - 1);
    parts.tm_mday = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    parts.tm_hour = int(rest / 3600);
    parts.tm_min = int(rest / 60 % 60);
    parts.tm_sec = int(rest % 60);
    return parts;
}

} // namespace

std::string RecordWriter::write(const Properties &object)
{
    std::string out;
    appendObject(out, object);
    return out;
}

void RecordWriter::appendObject(std::string &out, const Properties &object)
{
    out += '{';
    bool first = true;
    for (const auto &[key, value] : object.values()) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
        appendValue(out, value);
    }
    out += '}';
}

void RecordWriter::appendValue(std::string &out, const Properties::Value &value)
{
    std::visit(Overloaded{
                   [&](const std::string &text) { appendString(out, text); },
                   [&](std::int64_t number) { out += std::to_string(number); },
                   [&](double number) {
                       char buffer[32];
                       const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
                       out.append(buffer, result.ptr);
                   },
                   [&](bool flag) { out += flag ? "true" : "false"; },
                   [&](const std::vector<std::string> &list) {
                       out += '[';
                       for (std::size_t i = 0; i < list.size(); ++i) {
                           if (i > 0)
                               out += ',';
                           appendString(out, list[i]);
                       }
                       out += ']';
                   },
                   [&](const DateTime &time) {
                       out += '"';
                       out += localTimeText(time);
                       out += '"';
                   },
                   [&](const Properties::Object &object) {
                       if (object)
                           appendObject(out, *object);
                       else
                           out += "{}";
                   },
               },
               value);
}

void RecordWriter::appendString(std::string &out, const std::string &text)
{
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    out += '"';
}

std::string RecordWriter::localTimeText(const DateTime &time)
{
    std::tm parts{};
    // A time the system's calendar does not reach is written in UTC rather
    // than as garbage.
    if (!localTime(time.seconds, &parts))
        parts = universalTime(time.seconds);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, time.milliseconds);
    return buffer;
}

} // namespace platform::analytics
