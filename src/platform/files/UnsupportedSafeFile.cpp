#include "platform/files/SafeFile.h"

namespace platform {

// Not supported on this system: without checked system writes no file is
// replaced, rather than one that might be replaced by a half write.

namespace {

Failure unsupported(const QString &path)
{
    return failure(path + QStringLiteral(": not supported on this system"), SafeFile::Refused);
}

} // namespace

SafeFile::SafeFile(const QString &path) : SafeFile(path, Options()) {}

SafeFile::SafeFile(const QString &path, Options options) : m_path(path), m_finalPath(path), m_options(options) {}

SafeFile::~SafeFile() = default;

Failure SafeFile::fail(const QString &, int) { return unsupported(m_path); }

void SafeFile::closeAndRemove() {}

Status SafeFile::open() { return unsupported(m_path); }

Status SafeFile::reserve(qint64) { return unsupported(m_path); }

Status SafeFile::write(const char *, qint64) { return unsupported(m_path); }

Status SafeFile::commit() { return unsupported(m_path); }

void SafeFile::discard() {}

Status SafeFile::replace(const QString &path, const QByteArray &, Options) { return unsupported(path); }

Status SafeFile::replace(const QString &path, const QByteArray &bytes) { return replace(path, bytes, Options()); }

Status SafeFile::append(const QString &path, const QByteArray &) { return unsupported(path); }

} // namespace platform
