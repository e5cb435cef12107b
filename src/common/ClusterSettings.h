// The cluster section of the settings file: which NATS servers to join through, the channel
// and this relay's name there. Read at each start of the service, beside the other settings;
// the settings dialog does not own these lines and keeps them as they are.
//
//   [集群]
//   地址=nats://10.0.0.1:4222,nats://10.0.0.2:4222   empty or missing: no cluster
//   频道=default                                      relays on one channel are joined
//   名称=relay-eu-1                                   default: host name and port
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TClusterSettings {
  // The server URLs as written, comma-separated; empty: the relay serves its own peers alone.
  std::string Urls;
  std::string Channel;
  // Bytes as in the settings file (GBK).
  std::string Name;

  bool Enabled() const { return !Urls.empty(); }
};

constexpr char DefaultClusterChannel[] = "default";
// A channel is one subject token of at most this many letters, digits, '_' or '-'.
constexpr size_t MaxClusterChannelBytes = 64;
// A relay's name travels in front of every broadcast it publishes.
constexpr size_t MaxClusterNameBytes = 64;

// Reads the section from the settings file; port is this relay's, for the default name.
// Values are taken as written; ClusterSettingsProblem says whether they can be used.
TClusterSettings LoadClusterSettings(uint16_t port);

// "" when the channel and name can be used, otherwise why not (GBK, for the log). The URLs
// are the client's to judge when it connects.
std::string ClusterSettingsProblem(const TClusterSettings& settings);

// The subject the relays of a channel publish on and listen to.
std::string ClusterSubject(std::string_view channel);

// The URLs one by one: split at commas, blanks around each dropped, empty entries skipped.
std::vector<std::string> SplitClusterUrls(std::string_view urls);

// The URL with its user information (user:password@ or token@) shown as "***@", so that
// credentials never reach the log.
std::string MaskedUrl(std::string_view url);
// text with the user information of these URLs, and their passwords, shown as "***": for a
// message of the client's that may quote a part of a URL.
std::string HideCredentials(std::string text, const std::vector<std::string>& urls);

// The host name and port, cut to MaxClusterNameBytes.
std::string DefaultClusterName(uint16_t port);
