// Any bytes as the cluster link's credentials: as the credentials file (a NATS .creds file, or
// our lines of user, password or token) and as the list of server URLs, which may hold a user
// and password or a token too.
//
// The file: what is accepted is one kind, complete, each value printable (no CR, LF or NUL:
// the client takes them as C strings) and without blanks at its ends, and written back as a
// file of that kind it reads back the same. A refusal says why in words of its own: the same
// file with every value written otherwise gets the same message, so no value can be in it;
// and what a reload says of the credentials does not depend on them either.
//
// The URLs: each as it is shown in the log is the same whatever its user information holds,
// and so is what is said of a URL the client cannot read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ClusterFiles.h"
#include "common/ClusterSettings.h"
#include "FuzzCheck.h"

namespace {

bool Printable(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// A value as a line of ours reads it: non-empty, printable, no blank at either end.
bool CleanValue(std::string_view s) {
  return !s.empty() && Printable(s) && !Blank(s.front()) && !Blank(s.back());
}

// A byte in place of a byte of a value that the parser takes as it takes the byte: printable
// and not blank stays so, and differs.
char Other(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F || c == '=') return c;
  return c == 'x' ? 'y' : 'x';
}

// The file with every value written otherwise: each byte after the first '=' of a line.
std::string OtherValues(std::string_view text) {
  std::string out(text);
  bool inValue = false;
  for (char& c : out) {
    if (c == '\n') {
      inValue = false;
    } else if (inValue) {
      c = Other(c);
    } else if (c == '=') {
      inValue = true;
    }
  }
  return out;
}

// The URL with its user information (after the scheme, up to its last '@') written otherwise.
std::string OtherUserInfo(std::string_view url) {
  std::string out(url);
  const size_t scheme = out.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return out;
  for (size_t i = start; i < at; ++i) {
    if (out[i] != '@') out[i] = Other(out[i]);
  }
  return out;
}

void CheckAccepted(const TClusterCredentials& c) {
  using TKind = TClusterCredentials::TKind;
  Check(c.Kind != TKind::kNone, "accepted credentials have a kind");
  std::string again;
  switch (c.Kind) {
    case TKind::kJwt:
      Check(!c.Jwt.empty() && Printable(c.Jwt), "a JWT is printable");
      Check(c.Seed.starts_with("SU") && Printable(c.Seed), "a seed is a printable user seed");
      Check(c.User.empty() && c.Password.empty() && c.Token.empty(), "a JWT comes alone");
      // Written back in blocks of their own; a value that starts like a block's end line, or
      // holds a begin line's text, cannot be told from the lines around it.
      for (const std::string& v : {c.Jwt, c.Seed}) {
        if (v.starts_with("---") || v.find("-----BEGIN") != std::string::npos) return;
      }
      again = "-----BEGIN NATS USER JWT-----\n" + c.Jwt + "\n------END NATS USER JWT------\n\n" +
              "-----BEGIN USER NKEY SEED-----\n" + c.Seed + "\n------END USER NKEY SEED------\n";
      break;
    case TKind::kUserPassword:
      Check(CleanValue(c.User) && CleanValue(c.Password), "a user and password are clean");
      Check(c.Token.empty() && c.Jwt.empty() && c.Seed.empty(),
            "a password comes with a user only");
      again = "user=" + c.User + "\npassword=" + c.Password + "\n";
      break;
    case TKind::kToken:
      Check(CleanValue(c.Token), "a token is clean");
      Check(c.User.empty() && c.Password.empty() && c.Jwt.empty() && c.Seed.empty(),
            "a token comes alone");
      again = "token=" + c.Token + "\n";
      break;
    case TKind::kNone:
      break;
  }
  TClusterCredentials read;
  Check(ParseClusterCredentials(again, read).empty(), "credentials written back are accepted");
  Check(read == c, "credentials written back read the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  TClusterCredentials creds;
  const std::string why = ParseClusterCredentials(text, creds);
  if (why.empty()) {
    CheckAccepted(creds);
  } else {
    Check(creds.Kind == TClusterCredentials::TKind::kNone, "refused credentials have no kind");
  }
  // A .creds file's messages are fixed texts; ours name a line by its number.
  if (text.find("-----BEGIN NATS USER JWT") == std::string::npos) {
    TClusterCredentials other;
    Check(ParseClusterCredentials(OtherValues(text), other) == why,
          "a message about the credentials names no value");
    // What a reload says when the credentials file was emptied of them, or got them.
    const TClusterSettings s{.Urls = "nats://h:4222", .CredsFile = "/r.creds"};
    const TClusterFiles none{}, these{.Credentials = creds}, others{.Credentials = other};
    Check(ClusterChanges(s, these, s, none) == ClusterChanges(s, others, s, none) &&
              ClusterChanges(s, none, s, these) == ClusterChanges(s, none, s, others),
          "a reload says nothing of the credentials' values");
  }

  const std::vector<std::string> urls = SplitClusterUrls(text);
  std::vector<std::string> otherUrls;
  for (const std::string& url : urls) {
    otherUrls.push_back(OtherUserInfo(url));
    Check(MaskedUrl(url) == MaskedUrl(otherUrls.back()),
          "a URL is shown without its user information");
  }
  Check(ClusterUrlsProblem(urls) == ClusterUrlsProblem(otherUrls),
        "a message about the URLs names no user information");
  return 0;
}
