#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::analytics {

// A point in time as the analytics records carry it: whole seconds since
// 1970-01-01 UTC plus milliseconds. Written in local time.
struct DateTime
{
    std::int64_t seconds = 0;
    int milliseconds = 0;

    static DateTime now();
    std::int64_t toMilliseconds() const { return seconds * 1000 + milliseconds; }
};

// The properties of one event, or the super properties of a client: values
// by key, kept in ascending byte order of the keys, which is the order the
// records are written in.
class Properties final
{
public:
    using Object = std::shared_ptr<const Properties>;
    using Value = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>, DateTime, Object>;

    // Sets a string value after checking it: longer than 8192 bytes, or not
    // well-formed UTF-8, and the property is left out with a message on
    // standard error. False when it was left out.
    bool setString(const std::string &key, const std::string &value);
    // Sets a string the client made or checked itself, without the checks.
    void setCheckedString(const std::string &key, std::string value);
    void setInteger(const std::string &key, std::int64_t value);
    // Non-finite numbers have no JSON form; they are left out (false).
    bool setNumber(const std::string &key, double value);
    void setBool(const std::string &key, bool value);
    void setList(const std::string &key, std::vector<std::string> value);
    void setDateTime(const std::string &key, DateTime value);
    void setObject(const std::string &key, Properties value);

    // Copies every value of other over this set; other wins on equal keys.
    void merge(const Properties &other);

    const Value *find(const std::string &key) const;
    void remove(const std::string &key);
    bool empty() const { return m_values.empty(); }
    std::size_t size() const { return m_values.size(); }
    const std::map<std::string, Value> &values() const { return m_values; }

    static constexpr std::size_t kMaxStringBytes = 8192;

private:
    std::map<std::string, Value> m_values;
};

} // namespace platform::analytics
