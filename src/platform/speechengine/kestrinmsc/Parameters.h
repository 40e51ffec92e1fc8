#pragma once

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

private:
    std::map<std::string, std::string> m_values;
};

} // namespace kestrinmsc
