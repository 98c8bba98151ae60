/*
 * Builds the application object and returns runMainWindow's result as the process's exit status.
 */
#include <QApplication>

#include "app/lifecycle.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    return runMainWindow(app);
}
