#include "UsrEngn.h"

std::unique_ptr<TUserEngine> UserEngine;
