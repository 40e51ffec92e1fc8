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
//         if (!NetworkNamespace::inside()) {
//             KESTRIN_RERUN_IN_NETWORK_NAMESPACE(QStringLiteral("ip link set lo up"));
//             return;
//         }
//         ...the checks...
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

    // Set-up of a namespace whose loopback is up but where nothing answers
    // echo requests.
    static QString silentLoopback()
    {
        return QStringLiteral("ip link set lo up\n"
                              "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all");
    }
};

// For the outer run of a test function: skips it where namespaces cannot be
// made, else re-runs it inside one (the arguments of rerun()) and fails when
// that run failed.
#define KESTRIN_RERUN_IN_NETWORK_NAMESPACE(...)                                                \
    do {                                                                                       \
        const QString kestrinNamespaceUnavailable = NetworkNamespace::unavailableReason();     \
        if (!kestrinNamespaceUnavailable.isEmpty())                                            \
            QSKIP(qPrintable(kestrinNamespaceUnavailable));                                    \
        QVERIFY2(NetworkNamespace::rerun(__VA_ARGS__), NetworkNamespace::lastOutput());        \
    } while (false)
