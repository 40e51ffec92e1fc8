#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class QQmlApplicationEngine;

namespace app {

// What start-up found while getting the UI going: one line per package and
// the QML errors of the entry point. When no UI could be loaded, the lines are
// shown in a plain window of the host's own until the user closes it, so a
// child or an author sees why instead of a program that just vanished.
class StartupReport final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StartupReport)

public:
    explicit StartupReport(QObject *parent = nullptr);
    ~StartupReport() override;

    void addLine(const QString &line);
    QStringList lines() const;

    // Opens the error window with the lines so far; closing it ends the event
    // loop with -1. False (nothing shown) on a platform without a screen
    // (offscreen, minimal) or when the window could not be created.
    bool showErrorWindow();

    // True for the platforms that have no screen to show a window on.
    static bool platformHasNoScreen();

private:
    QStringList m_lines;
    std::unique_ptr<QQmlApplicationEngine> m_windowEngine;
};

} // namespace app
