#include "app/main_dialog.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Destroyed before main returns, which stores the selections.
    MainDialog dialog;
    dialog.show();
    return app.exec();
}
