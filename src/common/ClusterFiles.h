// The files the cluster section names: the CA that the NATS servers' certificates must chain
// to, this relay's certificate and key for servers that ask for one, and its credentials.
// They are read whole into memory, bounded, so that what the link uses is what was checked,
// and a reload can tell a renewed certificate from the one in use by its content.
//
// The credentials file is either a NATS .creds file (a user JWT and its NKey seed, as the
// NATS tools write it) or a small file of ours, UTF-8 or ASCII, one "key=value" a line, blank
// lines and lines starting with '#' ignored:
//
//   user=relay-eu-1          user and password, both or neither
//   password=...
//   token=...                or a token alone
//
// Nothing of a file's content ever goes into a message: a problem names the file and what is
// wrong with it, never a value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/ClusterSettings.h"

struct TClusterCredentials {
  enum class TKind { kNone, kJwt, kUserPassword, kToken };
  TKind Kind = TKind::kNone;
  // kJwt: the user JWT and the NKey seed that signs the server's nonce.
  std::string Jwt{};
  std::string Seed{};
  std::string User{};
  std::string Password{};
  std::string Token{};

  bool operator==(const TClusterCredentials&) const = default;
};

struct TClusterFiles {
  // PEM, as read; empty when the section names no such file.
  std::string Ca{};
  std::string Cert{};
  std::string Key{};
  TClusterCredentials Credentials{};

  bool operator==(const TClusterFiles&) const = default;
};

struct TClusterFilesLoad {
  TClusterFiles Files;
  // "" when every file named could be read and used; otherwise why not, naming the file (GBK).
  std::string Problem;
  // A private key or credentials file that others than its owner may read (GBK).
  std::vector<std::string> Warnings;
};

// A file the section names is at most this long: certificates and credentials are small.
constexpr size_t MaxClusterFileBytes = 256 * 1024;

// Reads the files that settings names (paths as LoadClusterSettings resolved them).
TClusterFilesLoad LoadClusterFiles(const TClusterSettings& settings);

// What a reload changes in the section and its files, as one part of the reload's line
// ("集群: 频道 a -> b，证书机构 内容已更新"); empty when nothing. URLs are shown masked, the
// files' contents never. The names as written (empty: the default).
std::string ClusterChanges(const TClusterSettings& from, const TClusterFiles& fromFiles,
                           const TClusterSettings& to, const TClusterFiles& toFiles);

// Parses the content of a credentials file; "" when it can be used, otherwise why not (GBK).
std::string ParseClusterCredentials(const std::string& text, TClusterCredentials& out);
