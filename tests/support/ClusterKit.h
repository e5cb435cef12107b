// Relays joined through real NATS servers, for the end-to-end tests of the channel: their
// settings, the lines that say how their link goes, and what they publish.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Nats.h"
#include "Relay.h"

extern const std::string kLost;
extern const std::string kUnreachable;

std::string Connected(const NatsServer& nats);
std::string Returned(const NatsServer& nats);

// The display lines, then the cluster section with more keys of its own.
Settings OnChannel(const std::string& url, const std::string& channel, const std::string& name,
                   Settings settings = {}, const std::vector<std::string>& clusterKeys = {});

// A relay whose link is up: the server has its subscription.
std::unique_ptr<Relay> Joined(const NatsServer& nats, const std::string& channel,
                              const std::string& name, Settings settings = {},
                              const std::vector<std::string>& clusterKeys = {});

// What relays publish for a broadcast: magic, version, the origin's name, the packet as sent.
std::string OnTheWire(const std::string& origin, const std::string& inbound);

// Sends numbered probes from one peer until one crosses to the other: interest travels
// between NATS servers on its own time. Afterwards both peers have read every probe.
void AwaitCrossing(GameServer& from, GameServer& to, int limit = 50);
