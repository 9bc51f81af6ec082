#include "app/KorvaneApp.h"
#include "app/ProgramGlobals.h"
#include "config/Edition.h"
#include "config/ProgramVersion.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    StartProgramGlobals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QLatin1String(kProgramVersion));
    // Qt has taken its own options out of argv by now.
    const kv::StartArgs args = kv::ParseStartArgs(std::vector<std::string>(argv, argv + argc));
    if (args.action == kv::StartArgs::Action::Help) {
        std::fputs(kv::StartUsageText().c_str(), stdout);
        return kExitNormal;
    }
    if (args.action == kv::StartArgs::Action::Error) {
        std::fprintf(stderr, "korvane: %s\n%s", args.error.c_str(), kv::StartUsageText().c_str());
        return kExitBadArguments;
    }
    if (args.edition)
        kv::SetEditionVersion(args.edition->version);
    return g_App.InitInstance();
}
