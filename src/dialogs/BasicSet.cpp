#include "BasicSet.h"
