#include "uploadthread.h"
