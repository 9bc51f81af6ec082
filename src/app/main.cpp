#include "app/KorvaneApp.h"
#include "app/ProgramGlobals.h"
#include "config/ProgramVersion.h"

#include <QApplication>

int main(int argc, char** argv)
{
    StartProgramGlobals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QLatin1String(kProgramVersion));
    return g_App.InitInstance();
}
