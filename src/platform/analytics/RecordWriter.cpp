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

std::tm localTime(std::time_t seconds)
{
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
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
    const std::tm parts = localTime(static_cast<std::time_t>(time.seconds));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, time.milliseconds);
    return buffer;
}

} // namespace platform::analytics
