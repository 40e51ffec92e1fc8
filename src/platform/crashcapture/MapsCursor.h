#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// One line of /proc/<pid>/maps.
struct MapsEntry
{
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    uint64_t inode = 0;
    char perms[4]{};
    const char *path = nullptr; // not terminated; empty for anonymous memory
    size_t pathLength = 0;
};

// Walks the lines of a maps text in place.
class MapsCursor final
{
public:
    MapsCursor(const char *text, size_t size);
    // False at the end; lines that do not parse are skipped.
    bool next(MapsEntry &entry);

    static bool parseLine(const char *line, size_t length, MapsEntry &entry);

private:
    const char *m_at;
    const char *m_end;
};

// A loaded file as a dump lists it: from its mapping at file offset 0 to the
// end of the last mapping of the same file that follows.
struct ModuleRange
{
    uint64_t start = 0;
    uint64_t end = 0;
    const char *path = nullptr;
    size_t pathLength = 0;
};

// Groups the file mappings of a maps text into modules, in address order.
// isImage(entry, context) tells whether the file mapped by entry is a loaded
// image (an ELF file) rather than a data file mapped for reading. Returns how
// many modules there are; at most capacity are stored.
size_t collectModules(const char *maps, size_t size, ModuleRange *modules, size_t capacity,
                      bool (*isImage)(const MapsEntry &entry, void *context), void *context);

} // namespace platform
