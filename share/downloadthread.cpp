#include "downloadthread.h"
