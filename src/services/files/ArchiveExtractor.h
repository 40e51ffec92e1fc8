#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace files {

// What one archive may unpack to. Archives come from the network, so a small
// file must not be able to fill the disk or keep the GUI thread busy for
// minutes.
struct ArchiveLimits
{
    // Sum of the entries' sizes; further capped by the free space where the
    // archive is unpacked.
    qint64 maxTotalBytes = qint64(8) << 30;
    // Uncompressed size over compressed size of any one entry.
    qint64 maxRatio = 1000;
    qint64 maxEntries = 200000;
    // How entry names are read that are neither flagged as UTF-8 nor valid
    // UTF-8: archivers on Chinese Windows write the system's code page there.
    QByteArray legacyNameEncoding = "GB18030";

    // The limits of the deployment settings "unzip/maxTotalBytes",
    // "unzip/maxRatio", "unzip/maxEntries" and "unzip/legacyNameEncoding"; a
    // missing or unusable value keeps the default above.
    static ArchiveLimits fromDeployment();
};

// Unpacks one ZIP archive into a folder, all or nothing, also across a
// crash. The entries are checked first (names that stay inside the folder,
// no links, the limits), so a refused archive writes nothing. They are then
// written into a staging folder beside the destination (inside it when its
// parent is not writable or is another mount), and the files and folders
// written are flushed to disk. A destination that did not exist is the
// staging folder renamed; into an existing one the files are moved by an
// ExtractionJournal, which keeps the files they replace aside until every
// move has succeeded and finishes or undoes a killed run at the next
// extraction into the same folder or the next start. A link in the
// destination where the archive has a folder is refused, so no file lands
// outside it. Only when no staging folder can be made are the files written
// in place. Files get the archive's permission bits without set-id and
// sticky bits, less the umask.
class ArchiveExtractor final
{
public:
    explicit ArchiveExtractor(const ArchiveLimits &limits);

    // Unpacks archivePath into dest (an absolute or relative folder path,
    // created when missing), or fails with the cause in words.
    platform::Status extract(const QString &archivePath, const QString &dest);

private:
    ArchiveLimits m_limits;
};

} // namespace files
