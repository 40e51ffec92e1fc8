#pragma once

#include <QByteArray>
#include <QString>

namespace base {

// Values that differ per deployment (credentials, service addresses, limits)
// and so have no literal in the code. They come from kestrin.ini beside the
// executable, or the file named by KESTRIN_SETTINGS, and each key can be
// overridden by the environment variable KESTRIN_<SECTION>_<KEY>. A value
// written as a list (a,b) reads as that text.
//
// The host takes a snapshot of them at start-up (load()) and then removes the
// overrides from its environment and wipes their original text, so that
// secrets given that way reach neither a crash dump, nor /proc/<pid>/environ,
// nor a process the host starts. A host that relaunches itself hands them
// over through a private file (writeHandOver()).
class DeploymentSettings final
{
public:
    // Reads "section/key"; an empty string when it is set nowhere. After
    // load() from the snapshot; before it (tests, tools), from the file and
    // the environment as they are now.
    // After load() the live environment is never read again.
    static QString value(const QString &key);

    // A true/false setting read leniently: empty gives fallback, and so does
    // a text that is not a boolean, with a logged warning.
    static bool flag(const QString &key, bool fallback);

    // A whole-number setting read leniently: empty gives fallback, and so
    // does a text that is not a number in [minimum, maximum], with a logged
    // warning.
    static qint64 number(const QString &key, qint64 fallback, qint64 minimum, qint64 maximum);

    // "true", "1", "yes", "on" and "false", "0", "no", "off" (any case) or
    // empty (false); false for any other text.
    static bool parseBoolean(const QString &text, bool *value);

    // Takes the snapshot; only the first call does anything. Reads the
    // settings file, the hand-over file a relaunching host left (which is
    // deleted at once) and the environment overrides; then removes every
    // override of a known section from the environment. Switches that are not
    // settings (KESTRIN_SETTINGS, test and trace switches) stay.
    static void load();

    // Writes the values that came from the environment (or an earlier
    // hand-over) to the hand-over file, readable by the owner only, for the
    // host that is about to be started. False when it cannot be written;
    // true, and nothing written, when there is nothing to hand over.
    static bool writeHandOver();

    // Where a relaunched host looks for the hand-over: a file in the folder
    // that holds the flags file.
    static QString handOverPath();

    // Logs one warning when the settings file holds a secret and group or
    // others may read it. Called once the log is running.
    static void warnIfFileExposed();

    // The file the settings come from (whether or not it exists).
    static QString filePath();

    // Name of the environment variable that overrides key, e.g. "oss/keySecret"
    // -> "KESTRIN_OSS_KEYSECRET".
    static QByteArray environmentName(const QString &key);
};

} // namespace base
