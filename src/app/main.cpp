#include "app/KorvaneApp.h"
#include "app/ProgramGlobals.h"
#include "config/Edition.h"
#include "config/ProgramVersion.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool EnvSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

QtMessageHandler g_qtHandler = nullptr;

// Qt ends the process through qFatal when its platform plugin cannot start
// (no X server, a missing plugin): that is a missing display, said so, and
// no crash.
void ExitOnFatalQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (g_qtHandler)
            g_qtHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "korvane: the display cannot be opened: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
}

} // namespace

int main(int argc, char** argv)
{
    StartProgramGlobals();
    // The command line is read before Qt starts, so that usage and errors
    // need no display. Qt is given no arguments: the program takes only its
    // own, and Qt reads its settings from the environment (QT_QPA_PLATFORM).
    const kv::StartArgs args = kv::ParseStartArgs(std::vector<std::string>(argv, argv + argc));
    if (args.action == kv::StartArgs::Action::Help) {
        std::fputs(kv::StartUsageText().c_str(), stdout);
        return kExitNormal;
    }
    if (args.action == kv::StartArgs::Action::Error) {
        std::fprintf(stderr, "korvane: %s\n%s", args.error.c_str(), kv::StartUsageText().c_str());
        return kExitBadArguments;
    }
    if (!EnvSet("QT_QPA_PLATFORM") && !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) {
        std::fputs("korvane: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set)\n", stderr);
        return kExitNoDisplay;
    }
    int qtArgc = 1;
    g_qtHandler = qInstallMessageHandler(ExitOnFatalQtMessage);
    QApplication app(qtArgc, argv);
    qInstallMessageHandler(g_qtHandler);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QLatin1String(kProgramVersion));
    if (args.edition)
        kv::SetEditionVersion(args.edition->version);
    return g_App.InitInstance();
}
