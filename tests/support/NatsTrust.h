// NATS operator-mode trust for the tests, made on the spot with libcrypto's ed25519: NKeys
// (operators, accounts, users), the JWTs that one signs about another, and the .creds file a
// user logs in with. A nats-server given the operator's JWT and the accounts' JWTs takes a
// user whose JWT an account it knows signed, and who signs its nonce with the user's seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class NatsKey {
 public:
  // The first byte of a public key, which gives its first letter.
  enum class Type : uint8_t { kOperator = 14 << 3, kAccount = 0 << 3, kUser = 20 << 3 };

  // A new random key; throws when libcrypto fails.
  explicit NatsKey(Type type);

  Type Kind() const { return type_; }
  // "O...", "A...", "U...": the prefix, the 32-byte public key and a CRC16, in base32.
  std::string Public() const;
  // "SO...", "SA...", "SU...": the same with the 32-byte private seed.
  std::string Seed() const;
  // The 64-byte ed25519 signature of data.
  std::string Sign(std::string_view data) const;

 private:
  Type type_;
  std::vector<uint8_t> seed_;
  std::vector<uint8_t> public_;
};

// A JWT that issuer signs about subject. nats is the inside of the claims' "nats" object
// without its braces, e.g. "\"type\":\"user\",\"version\":2".
std::string NatsJwt(const NatsKey& issuer, const NatsKey& subject, const std::string& name,
                    const std::string& nats);

// The three kinds, with everything unlimited.
std::string OperatorJwt(const NatsKey& op);
std::string AccountJwt(const NatsKey& op, const NatsKey& account);
std::string UserJwt(const NatsKey& account, const NatsKey& user);

// A .creds file as the NATS tools write it.
std::string NatsCreds(const std::string& userJwt, const NatsKey& user);

// The lines of a server configuration for operator mode: the operator's JWT from the file at
// operatorJwtPath, and the accounts' JWTs kept in memory.
std::string OperatorModeConfig(const std::string& operatorJwtPath,
                               const std::vector<std::pair<const NatsKey*, std::string>>& accounts);
