#include "app/KorvaneApp.h"
#include "config/ProgramVersion.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QLatin1String(kProgramVersion));
    return g_App.InitInstance();
}
