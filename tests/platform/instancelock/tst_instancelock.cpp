/*
 * Claims one lock file with two InstanceLock objects in the same process, then tries a file that
 * cannot be opened. A claim tells two things apart: whether the attempt worked at all and, if so,
 * whether the lock is held here or elsewhere. The holder's process id is written to the file, and
 * a losing claimant reports that id as the owner.
 */
#include "platform/instancelock/InstanceLock.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

using platform::InstanceLock;

class tst_InstanceLock : public QObject
{
    Q_OBJECT

private slots:
    // The lock belongs to the open file, so a second lock in the same process
    // competes like another process would.
    void secondClaimSeesTheHolderUntilItReleases()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        const qint64 self = QCoreApplication::applicationPid();

        InstanceLock first;
        const auto held = first.claim(path);
        QVERIFY2(held.ok(), qPrintable(held.errorText()));
        QCOMPARE(*held, InstanceLock::Claim::Held);
        QCOMPARE(first.ownerPid(), self);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray::number(self) + '\n');

        InstanceLock second;
        const auto taken = second.claim(path);
        // Finding the lock taken is a successful result with another value, not an error.
        QVERIFY(taken.ok());
        QCOMPARE(*taken, InstanceLock::Claim::TakenElsewhere);
        // The holder lives in this same process, so the owner seen by the loser is our own id.
        QCOMPARE(second.ownerPid(), self);

        first.release();
        const auto after = second.claim(path);
        QVERIFY(after.ok());
        QCOMPARE(*after, InstanceLock::Claim::Held);
    }

    void unopenableFileFailsWithTheReason()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The folder is never created, so opening the lock file fails with ENOENT, which the claim
        // passes on as its error code.
        const QString path = dir.filePath(QStringLiteral("missing/app.lock"));
        InstanceLock lock;
        const auto claim = lock.claim(path);
        QVERIFY(!claim.ok());
        QCOMPARE(claim.errorCode(), ENOENT);
        QVERIFY2(claim.errorText().contains(path), qPrintable(claim.errorText()));
        QCOMPARE(lock.ownerPid(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_InstanceLock)
#include "tst_instancelock.moc"
