#include "base/LogLevels.h"

#include <QStringList>

namespace base {

namespace {

LogLevels &currentLevels()
{
    static LogLevels levels;
    return levels;
}

unsigned bit(QtMsgType type)
{
    return 1u << static_cast<unsigned>(type);
}

QString levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtInfoMsg:
        return QStringLiteral("info");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    }
    return QStringLiteral("other");
}

} // namespace

LogLevels LogLevels::parse(const QString &levels)
{
    LogLevels result;
    const QStringList names = levels.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString name : names) {
        name = name.trimmed().toLower();
        if (name.isEmpty())
            continue;
        result.m_tagging = true;
        if (name == QLatin1String("all")) {
            result.m_mask = ~0u;
            continue;
        }
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg, QtFatalMsg}) {
            if (name == levelName(type))
                result.m_mask |= bit(type);
        }
    }
    return result;
}

const LogLevels &LogLevels::current()
{
    return currentLevels();
}

void LogLevels::setCurrent(const LogLevels &levels)
{
    currentLevels() = levels;
}

bool LogLevels::isTagging() const
{
    return m_tagging;
}

bool LogLevels::prints(QtMsgType type) const
{
    // Fatal always shows: it is the last word of the process.
    return !m_tagging || type == QtFatalMsg || (m_mask & bit(type)) != 0;
}

QString LogLevels::tag(QtMsgType type, const char *category)
{
    const QString name = levelName(type);
    if (!category || qstrcmp(category, "default") == 0)
        return QLatin1Char('[') + name + QLatin1Char(']');
    return QLatin1Char('[') + name + QLatin1Char(' ') + QString::fromUtf8(category) + QLatin1Char(']');
}

} // namespace base
