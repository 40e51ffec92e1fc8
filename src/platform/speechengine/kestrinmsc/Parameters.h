#pragma once

#include <initializer_list>
#include <map>
#include <string>

namespace kestrinmsc {

// Parameter texts of the library: comma-separated "key = value" lists, keys
// case-insensitive, blanks around keys and values ignored.
class Parameters
{
public:
    // False when an item has no "=" or an empty key.
    bool parse(const char *text);

    bool has(const std::string &key) const;
    std::string value(const std::string &key) const;
    // False when the key is there but its value is no decimal integer within
    // [minimum, maximum]; *out is left alone when the key is absent.
    bool integer(const std::string &key, long minimum, long maximum, long *out) const;
    // False when the key is there but its value is none of `allowed` (the
    // words of a switch, "on" and "off", or of a choice).
    bool oneOf(const std::string &key, std::initializer_list<const char *> allowed) const;

private:
    std::map<std::string, std::string> m_values;
};

} // namespace kestrinmsc
