#pragma once

#include <QString>
#include <QtGlobal>

namespace base {

// An author's switch for reading standard error: the handler labels debug
// and info messages "Warning:" like real warnings (or not at all), so a line's
// level cannot be told from its text. With the setting log/levels (or
// KESTRIN_LOG_LEVELS) naming the levels to print, e.g. "info,warning,critical",
// each printed line starts with its level and category ("[info qml] ...")
// and the levels not named are not printed. Unset, the output is exactly the
// handler's own. The UI and the log file are not affected either way.
class LogLevels final
{
public:
    // levels: comma-separated debug, info, warning, critical, fatal, or "all";
    // empty switches tagging off.
    static LogLevels parse(const QString &levels);

    // The switch as read from the settings at install time.
    static const LogLevels &current();
    static void setCurrent(const LogLevels &levels);

    bool isTagging() const;
    // Whether a message of this type is printed on standard error.
    bool prints(QtMsgType type) const;
    // "[warning]" or "[debug qml]" (category left out when it is "default").
    static QString tag(QtMsgType type, const char *category);

private:
    bool m_tagging = false;
    unsigned m_mask = 0; // bit per QtMsgType
};

} // namespace base
