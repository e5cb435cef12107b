// The shared state of the server: session table, work queues, log queue, settings.
#pragma once

#include "common/ByteBuffer.h"
#include "common/LogQueue.h"
#include "common/ServerConfig.h"
#include "common/Sessions.h"
