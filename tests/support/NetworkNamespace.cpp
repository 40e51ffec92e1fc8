#include "NetworkNamespace.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

namespace {

const char kInsideVariable[] = "KESTRIN_IN_NETNS";

QByteArray &output()
{
    static QByteArray text;
    return text;
}

} // namespace

bool NetworkNamespace::inside()
{
    return qEnvironmentVariableIsSet(kInsideVariable);
}

QString NetworkNamespace::unavailableReason()
{
    if (geteuid() != 0)
        return QStringLiteral("network namespaces need root");
    for (const char *tool : {"unshare", "ip", "setpriv"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("true")});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        return QStringLiteral("unshare --net --mount is not permitted here");
    return QString();
}

bool NetworkNamespace::rerun(const QString &setupScript, const QString &user)
{
    // sh -ec '<setup>; exec "$@"' sh [setpriv ...] <this program> <function>
    // A mount namespace too, so that /sys can show this network namespace's
    // adapters without changing what the rest of the machine sees.
    QStringList arguments{QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("sh"), QStringLiteral("-ec"),
                          QStringLiteral("mount -t sysfs sysfs /sys\n") + setupScript + QStringLiteral("\nexec \"$@\""),
                          QStringLiteral("sh")};
    if (!user.isEmpty()) {
        arguments << QStringLiteral("setpriv") << QStringLiteral("--reuid=") + user
                  << QStringLiteral("--regid=") + user << QStringLiteral("--clear-groups");
    }
    // "function:row" runs one row of a data-driven test.
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    arguments << QCoreApplication::applicationFilePath() << function;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"), arguments);
    const bool finished = child.waitForFinished(120000);
    output() = child.readAll();
    if (!finished) {
        child.kill();
        child.waitForFinished();
        output() += "\n(timed out)";
        return false;
    }
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

const char *NetworkNamespace::lastOutput()
{
    return output().constData();
}
