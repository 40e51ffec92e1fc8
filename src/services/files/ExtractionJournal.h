#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace files {

// The record that makes moving an unpacked archive into an existing folder
// all or nothing across a crash. The unpacked files wait in a staging folder;
// before the first of them is renamed into place, the journal lists every
// folder to create and every file to move (and whether it replaces one), and
// is on disk. Each replaced file is kept aside under its own name in an
// "aside" folder until the journal is done with. A run killed part way is
// finished from the journal at the next extraction into the same folder or at
// the next start; a run that met a failure while moving marks the journal
// "undo" first, so that its undoing is finished instead. Every step can be
// taken again, so a kill during the replay itself does no harm.
//
// Beside the destination "dest" (or inside it, when its parent is not
// writable) the names are:
//   .dest.unzip-XXXXXX         the staging folder (".unzip-XXXXXX" inside)
//   .dest.unzip-aside-XXXXXX   the replaced files
//   .dest.unzip-journal        the journal, written as journal-new first
class ExtractionJournal final
{
public:
    // Where an extraction of root keeps its staging folder and journal: the
    // folder and the prefix of the names there.
    struct Home
    {
        QString folder;
        QString prefix;
    };
    static Home besideHome(const QString &root);
    static Home insideHome(const QString &root);

    // root: the destination; staging: the folder that holds the unpacked
    // tree; home: where the journal and the aside folder go.
    ExtractionJournal(const Home &home, const QString &root, const QString &staging);

    // The plan, in order: folders (parents first) to create below root, then
    // files to move from staging to root.
    void addFolder(const QString &relative);
    void addFile(const QString &relative, bool replaces);

    // Writes the journal and flushes it and its folder.
    platform::Status commit();
    // Moves everything into place. On a failure the journal is marked "undo",
    // the files are put back and everything is cleaned up as by finish(); the
    // journal stays for a later replay only when putting back failed too.
    platform::Status apply();
    // After a successful apply(): flushes the folders the moves touched, then
    // removes the journal, the aside folder and the staging folder.
    platform::Status finish();

    // Finishes or undoes an interrupted extraction into root, whichever its
    // journal says, and removes what a killed run left (staging and aside
    // folders, journals that were never complete). The caller holds the
    // destination's lock.
    static platform::Status recover(const QString &root);

    // Holds the lock on extractions into root (an advisory lock on the
    // folder that holds it) until the descriptor returned is closed. -1 and
    // the cause when another process holds it; -2 when the file system keeps
    // no such locks (the extraction then runs without).
    static int lockDestination(const QString &root, QString *error);

    // The folder where start-up finds extractions that may not have ended:
    // each one in progress leaves a small file there naming its destination
    // until it ends. Empty (the default): no such record is kept.
    static void setPendingFolder(const QString &folder);
    static QString pendingFolder();
    // Record and forget one destination in the pending folder.
    static void markPending(const QString &root);
    static void clearPending(const QString &root);
    // Recovers every destination the pending folder names; called once at
    // start-up. Returns how many were recovered; failures are logged.
    static int recoverPending();

    // For fault-injection tests: called at each step of an extraction with
    // its name ("written", "flushing", "flushed", "committed", "moved", "undone",
    // "finished") and a running count. Null in normal use.
    using StepHook = void (*)(const char *step, qint64 count);
    static void setStepHook(StepHook hook);
    static void step(const char *name, qint64 count);

private:
    struct FileStep
    {
        QByteArray relative; // native encoding
        bool replaces = false;
    };

    platform::Status forward(bool resuming);
    platform::Status undo();
    platform::Status markUndo();
    platform::Status cleanUp();
    static platform::Status replay(const QString &journalPath);

    QString m_journalPath;
    QByteArray m_root;
    QByteArray m_staging;
    QByteArray m_aside;
    QVector<QByteArray> m_folders;
    QVector<FileStep> m_files;
    bool m_undo = false;
};

} // namespace files
