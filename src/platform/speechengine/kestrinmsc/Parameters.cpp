#include "Parameters.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kestrinmsc {

namespace {

std::string trimmed(const std::string &text)
{
    const auto begin = std::find_if_not(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const auto end = std::find_if_not(text.rbegin(), text.rend(), [](unsigned char c) { return std::isspace(c); }).base();
    return begin < end ? std::string(begin, end) : std::string();
}

} // namespace

bool Parameters::parse(const char *text)
{
    if (!text)
        return true;
    const std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        const std::string item = trimmed(all.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = trimmed(item.substr(0, equals));
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key.empty())
            return false;
        m_values[key] = trimmed(item.substr(equals + 1));
    }
    return true;
}

bool Parameters::has(const std::string &key) const
{
    return m_values.count(key) != 0;
}

std::string Parameters::value(const std::string &key) const
{
    const auto found = m_values.find(key);
    return found == m_values.end() ? std::string() : found->second;
}

bool Parameters::integer(const std::string &key, long minimum, long maximum, long *out) const
{
    if (!has(key))
        return true;
    const std::string text = value(key);
    if (text.empty())
        return false;
    char *end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *out = parsed;
    return true;
}

bool Parameters::oneOf(const std::string &key, std::initializer_list<const char *> allowed) const
{
    if (!has(key))
        return true;
    const std::string text = value(key);
    return std::any_of(allowed.begin(), allowed.end(), [&](const char *word) { return text == word; });
}

} // namespace kestrinmsc
