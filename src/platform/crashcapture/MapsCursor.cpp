#include "platform/crashcapture/MapsCursor.h"

#include <cstring>

namespace platform {

MapsCursor::MapsCursor(const char *text, size_t size)
    : m_at(text)
    , m_end(text + size)
{
}

bool MapsCursor::next(MapsEntry &entry)
{
    while (m_at && m_at < m_end) {
        const char *line = m_at;
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', size_t(m_end - line)));
        const char *lineEnd = newline ? newline : m_end;
        m_at = newline ? newline + 1 : m_end;
        if (parseLine(line, size_t(lineEnd - line), entry))
            return true;
    }
    return false;
}

bool MapsCursor::parseLine(const char *line, size_t length, MapsEntry &entry)
{
    const char *p = line;
    const char *end = line + length;
    auto hex = [&](uint64_t &value) {
        const char *begin = p;
        value = 0;
        for (; p < end; ++p) {
            const char c = *p;
            if (c >= '0' && c <= '9')
                value = (value << 4) | uint64_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                value = (value << 4) | uint64_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value = (value << 4) | uint64_t(c - 'A' + 10);
            else
                break;
        }
        return p > begin;
    };
    auto expect = [&](char c) {
        if (p >= end || *p != c)
            return false;
        ++p;
        return true;
    };
    MapsEntry parsed;
    if (!hex(parsed.start) || !expect('-') || !hex(parsed.end) || !expect(' ') || end - p < 5)
        return false;
    std::memcpy(parsed.perms, p, 4);
    p += 4;
    if (!expect(' ') || !hex(parsed.offset) || !expect(' '))
        return false;
    // device "major:minor"
    uint64_t ignored;
    if (!hex(ignored) || !expect(':') || !hex(ignored) || !expect(' '))
        return false;
    const char *inodeAt = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        parsed.inode = parsed.inode * 10 + uint64_t(*p - '0');
    if (p == inodeAt || parsed.end <= parsed.start)
        return false;
    while (p < end && *p == ' ')
        ++p;
    parsed.path = p;
    parsed.pathLength = size_t(end - p);
    entry = parsed;
    return true;
}

size_t collectModules(const char *maps, size_t size, ModuleRange *modules, size_t capacity,
                      bool (*isImage)(const MapsEntry &entry, void *context), void *context)
{
    size_t count = 0;
    bool open = false;
    ModuleRange current;
    uint64_t currentInode = 0;
    auto flush = [&] {
        if (open && count < capacity)
            modules[count] = current;
        if (open)
            ++count;
        open = false;
    };
    MapsCursor cursor(maps, size);
    MapsEntry entry;
    while (cursor.next(entry)) {
        if (entry.pathLength == 0 || entry.path[0] != '/')
            continue; // anonymous memory, [heap], [stack], [vdso]
        const bool sameFile = open && entry.inode == currentInode && entry.pathLength == current.pathLength
            && std::memcmp(entry.path, current.path, entry.pathLength) == 0;
        if (sameFile && entry.offset != 0 && entry.start >= current.end) {
            current.end = entry.end;
            continue;
        }
        // A module starts at its file's first page; the tail of a file whose
        // start was not taken is no module.
        if (entry.offset != 0 || !isImage(entry, context))
            continue;
        flush();
        current.start = entry.start;
        current.end = entry.end;
        current.path = entry.path;
        current.pathLength = entry.pathLength;
        currentInode = entry.inode;
        open = true;
    }
    flush();
    return count;
}

} // namespace platform
