#include "app/socketlayer.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace {
bool failForTesting = false;
}

bool startSocketLayer()
{
    if (failForTesting)
        return false;
#ifdef Q_OS_WIN
    // Never undone: the end of the process releases it.
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
    return true;
#endif
}

void setSocketLayerFailsForTesting(bool fails)
{
    failForTesting = fails;
}
