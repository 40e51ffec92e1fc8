#include "platform/analytics/Properties.h"

#include "platform/analytics/Checks.h"

#include <chrono>
#include <cmath>

namespace platform::analytics {

DateTime DateTime::now()
{
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    return DateTime{ms / 1000, static_cast<int>(ms % 1000)};
}

bool Properties::setString(const std::string &key, const std::string &value)
{
    if (value.size() > kMaxStringBytes) {
        Checks::print("String property '" + key + "' is too long, value: " + value);
        return false;
    }
    if (!Checks::isWellFormedUtf8(value)) {
        Checks::print("String property '" + key + "' is not valid UTF-8 string, value: " + value);
        return false;
    }
    m_values[key] = value;
    return true;
}

void Properties::setCheckedString(const std::string &key, std::string value)
{
    m_values[key] = std::move(value);
}

void Properties::setInteger(const std::string &key, std::int64_t value)
{
    m_values[key] = value;
}

bool Properties::setNumber(const std::string &key, double value)
{
    if (!std::isfinite(value))
        return false;
    m_values[key] = value;
    return true;
}

void Properties::setBool(const std::string &key, bool value)
{
    m_values[key] = value;
}

void Properties::setList(const std::string &key, std::vector<std::string> value)
{
    m_values[key] = std::move(value);
}

void Properties::setDateTime(const std::string &key, DateTime value)
{
    m_values[key] = value;
}

void Properties::setObject(const std::string &key, Properties value)
{
    m_values[key] = std::make_shared<const Properties>(std::move(value));
}

void Properties::merge(const Properties &other)
{
    for (const auto &[key, value] : other.m_values)
        m_values[key] = value;
}

const Properties::Value *Properties::find(const std::string &key) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : &it->second;
}

void Properties::remove(const std::string &key)
{
    m_values.erase(key);
}

} // namespace platform::analytics
