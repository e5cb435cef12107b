/*
 * Defines the one set of counters, zero before any code runs.
 */
#include "RelayStats.h"

TRelayStats RelayStats;
