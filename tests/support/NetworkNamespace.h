#pragma once

#include <QByteArray>
#include <QString>

// Runs one test function of the current test program again inside a network
// namespace of its own (unshare --net, with /sys showing that namespace), after a shell setup script run there
// as root, and optionally as another user (setpriv). The re-run sees only the
// namespace's adapters and sysctls, so a test can add veth adapters, open the
// ping group range or silence echo replies without touching the machine.
//
//     void tst_X::inNamespace()
//     {
//         if (!NetworkNamespace::inside())
//             QVERIFY2(NetworkNamespace::rerun("ip link set lo up"), NetworkNamespace::lastOutput());
//         else { ...the checks... }
//     }
class NetworkNamespace
{
public:
    // Whether this process is such a re-run.
    static bool inside();

    // Why namespaces cannot be made here (not root, no unshare), or empty.
    static QString unavailableReason();

    // Re-runs the current test function (only the current row of a
    // data-driven one); true when it passed. user: a user
    // name or uid to drop to after the setup ("" keeps root).
    static bool rerun(const QString &setupScript, const QString &user = QString());

    // What the last re-run printed (for QVERIFY2).
    static const char *lastOutput();
};
