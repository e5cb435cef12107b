/*
 * Makes ed25519 keys and the signed texts that a nats-server in operator mode checks. Encoded
 * gives both halves of a key their printed form. NatsJwt names issuer and subject by their public
 * keys, hashes the claims for the id and has the issuer sign the base64url text. The three
 * wrappers form a chain: the operator signs for itself and the account, the account for the user.
 * NatsCreds and OperatorModeConfig then wrap the tokens for client and server.
 */
#include "NatsTrust.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 4648 base32, upper case, without padding.
std::string Base32(const Bytes& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const uint8_t b : in) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are filled up with zeros on the right: the single byte 0xFF gives 31 and then
  // 28, which is "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// base64url, without padding.
std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char c : in) {
    // The cast keeps a char above 0x7F from being sign-extended, which would set the higher bits
    // and spoil those still waiting in buffer.
    buffer = (buffer << 8) | static_cast<uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(buffer >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// CRC-16/XMODEM: polynomial 0x1021, starting at 0, not reflected.
uint16_t Crc16(const Bytes& in) {
  uint16_t crc = 0;
  for (const uint8_t b : in) {
    // Each byte enters at the top: for 0x01 crc is 0x0100, seven shifts make it 0x8000, and the
    // eighth drops that bit and leaves 0x1021.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// prefix | key | CRC16 of both, little-endian; in base32.
std::string Encoded(Bytes prefix, const Bytes& key) {
  prefix.insert(prefix.end(), key.begin(), key.end());
  const uint16_t crc = Crc16(prefix);
  prefix.push_back(static_cast<uint8_t>(crc & 0xFF));
  prefix.push_back(static_cast<uint8_t>(crc >> 8));
  return Base32(prefix);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

NatsKey::NatsKey(Type type) : type_(type), seed_(32), public_(32) {
  if (RAND_bytes(seed_.data(), static_cast<int>(seed_.size())) != 1) {
    throw std::runtime_error("no random bytes for a key");
  }
  // A raw ed25519 private key is a 32-byte seed, so random bytes serve as one and the public half
  // is derived from them.
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  size_t length = public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_.data(), &length) != 1 ||
      length != public_.size()) {
    throw std::runtime_error("cannot make an ed25519 key");
  }
}

std::string NatsKey::Public() const {
  // The type byte's low three bits are zero, so the first base32 letter comes from its upper five:
  // 14 gives O, 0 gives A, 20 gives U. The 35 bytes make 56 characters.
  return Encoded({static_cast<uint8_t>(type_)}, public_);
}

std::string NatsKey::Seed() const {
  const auto t = static_cast<uint8_t>(type_);
  // The first letter is 18, S, and the type's own letter comes second, so the type byte is split
  // over two bytes: kOperator, 112, gives 147 and 128, whose first two groups of five bits are 18
  // and 14, "SO".
  return Encoded({static_cast<uint8_t>((18 << 3) | (t >> 5)), static_cast<uint8_t>((t & 31) << 3)},
                 seed_);
}

std::string NatsKey::Sign(std::string_view data) const {
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  size_t length = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the data goes in with one call.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != signature.size()) {
    throw std::runtime_error("cannot sign with an ed25519 key");
  }
  return signature;
}

std::string NatsJwt(const NatsKey& issuer, const NatsKey& subject, const std::string& name,
                    const std::string& nats) {
  // name and nats go in unescaped and must be valid inside JSON. The opening brace is left off so
  // that the same text serves for the hash and, after the id, for the claims.
  const std::string rest = "\"iat\":" + std::to_string(std::time(nullptr)) + ",\"iss\":\"" +
                           issuer.Public() + "\",\"name\":\"" + name + "\",\"sub\":\"" +
                           subject.Public() + "\",\"nats\":{" + nats + "}}";
  // The id is the hash of the claims without it, as the NATS tools make it.
  Bytes hash(SHA256_DIGEST_LENGTH);
  const std::string withoutId = "{" + rest;
  SHA256(reinterpret_cast<const unsigned char*>(withoutId.data()), withoutId.size(), hash.data());
  const std::string claims = "{\"jti\":\"" + Base32(hash) + "\"," + rest;
  const std::string signedPart =
      Base64Url("{\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}") + "." + Base64Url(claims);
  return signedPart + "." + Base64Url(issuer.Sign(signedPart));
}

std::string OperatorJwt(const NatsKey& op) {
  return NatsJwt(op, op, "zv-operator", "\"type\":\"operator\",\"version\":2");
}

std::string AccountJwt(const NatsKey& op, const NatsKey& account) {
  return NatsJwt(op, account, "zv-account",
                 "\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-1,"
                 "\"exports\":-1,\"wildcards\":true,\"conn\":-1,\"leaf\":-1},"
                 "\"default_permissions\":{\"pub\":{},\"sub\":{}},"
                 "\"type\":\"account\",\"version\":2");
}

std::string UserJwt(const NatsKey& account, const NatsKey& user) {
  return NatsJwt(account, user, "zv-user",
                 "\"pub\":{},\"sub\":{},\"subs\":-1,\"data\":-1,\"payload\":-1,"
                 "\"type\":\"user\",\"version\":2");
}

std::string NatsCreds(const std::string& userJwt, const NatsKey& user) {
  // The seed must belong to the key that userJwt names as its subject, since the server checks the
  // login signature against that key.
  return "-----BEGIN NATS USER JWT-----\n" + userJwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         user.Seed() +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

std::string OperatorModeConfig(
    const std::string& operatorJwtPath,
    const std::vector<std::pair<const NatsKey*, std::string>>& accounts) {
  std::string out =
      "operator: \"" + operatorJwtPath + "\"\nresolver: MEMORY\nresolver_preload: {\n";
  // Each token is filed under its account's public key, so key must point to the account that jwt
  // is about.
  for (const auto& [key, jwt] : accounts) out += "  " + key->Public() + ": \"" + jwt + "\"\n";
  return out + "}\n";
}
