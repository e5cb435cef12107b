// The shared state of the server: session table, work queues, log queue, settings.
#pragma once

#include "ByteBuffer.h"
#include "LogQueue.h"
#include "ServerConfig.h"
#include "Sessions.h"
