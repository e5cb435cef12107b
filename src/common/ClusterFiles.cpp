/*
 * Loads the certificate, key and credentials files that the cluster settings name, and words the
 * difference between two sets of settings for the log. LoadClusterFiles reads each named file
 * through ReadOne and then hands the credentials text to ParseClusterCredentials, which accepts
 * either a NATS credentials file or key=value lines. ClusterChanges compares settings together
 * with the loaded contents, so a file rewritten under the same path still shows. Problems travel
 * back as text, an empty string meaning success, and the parser's messages give a line number but
 * not the line's content.
 */
#include "common/ClusterFiles.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/CodePage.h"
#include "platform/FileSys.h"

namespace {

// Carriage returns go too, so a file with CRLF line ends parses like one with LF. The result is a
// view into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The lines between a "-----BEGIN <what>-----" line and the next line of dashes, joined; empty
// when there is no such block.
std::string Block(std::string_view text, std::string_view what) {
  const std::string begin = "-----BEGIN " + std::string(what);
  const size_t at = text.find(begin);
  if (at == std::string_view::npos) return {};
  size_t line = text.find('\n', at);
  std::string out;
  while (line != std::string_view::npos) {
    const size_t next = text.find('\n', line + 1);
    const std::string_view piece = Trimmed(text.substr(
        line + 1, next == std::string_view::npos ? std::string_view::npos : next - line - 1));
    // Whatever label the dashed line carries, it ends the block. The test comes before the step to
    // the next line, so an end line that closes the file without a newline still counts.
    if (piece.starts_with("---")) return out;
    out += piece;
    line = next;
  }
  return {};  // no end line: cut short
}

// Bytes from 0x80 up pass, so non-ASCII text is accepted. The cast matters: where char is signed,
// such bytes would be negative and fall below 0x20.
bool Printable(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

struct TRead {
  std::string bytes;
  std::string problem;
};

// The file's content; what is wrong names the key and the file. A secret that others may read
// is said, not refused: the operator may have reasons, but should know.
TRead ReadOne(const std::string& key, const std::string& path, bool secret,
              std::vector<std::string>& warnings) {
  TRead r;
  const FileSys::TFileResult result = FileSys::ReadWholeFile(path, r.bytes, MaxClusterFileBytes);
  if (!result.Ok()) {
    r.problem = key + ": " + FileSys::ReadFailure(path, result, MaxClusterFileBytes);
    return r;
  }
  if (r.bytes.empty()) {
    r.problem = key + Gbk(": 文件为空: ") + FileSys::PathForMessage(path);
    return r;
  }
  struct stat st {};
  // Only the bits for others count: mode 0640 gives 0 and stays silent, 0644 gives 4 and warns. If
  // stat fails there is no warning, and the bytes already read are still returned.
  if (secret && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRWXO) != 0) {
    warnings.push_back(key + Gbk(": 其他用户可以读取 ") + FileSys::PathForMessage(path) +
                       Gbk("，请改为只有本服务的用户可读 (chmod 600)"));
  }
  return r;
}

}  // namespace

std::string ParseClusterCredentials(const std::string& text, TClusterCredentials& out) {
  // Starting from a blank result keeps nothing of an earlier parse. Kind is set only after the
  // checks pass; on an error some fields may already be filled, so the returned text must be
  // looked at first.
  out = {};
  // This marker alone selects the format: once it is found, the text is never tried as key=value
  // lines.
  if (text.find("-----BEGIN NATS USER JWT") != std::string::npos) {
    out.Jwt = Block(text, "NATS USER JWT");
    out.Seed = Block(text, "USER NKEY SEED");
    if (out.Jwt.empty() || !Printable(out.Jwt)) return Gbk("NATS 凭据中的 JWT 不完整");
    // User seeds in NATS begin with SU. A missing or cut-off seed block comes back empty and fails
    // the same test.
    if (!out.Seed.starts_with("SU") || !Printable(out.Seed)) {
      return Gbk("NATS 凭据中没有用户 NKEY 种子");
    }
    out.Kind = TClusterCredentials::TKind::kJwt;
    return "";
  }
  size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trimmed(std::string_view(text).substr(start, end - start));
    // On a last line without a newline, end is the text's size, so start goes one past it and the
    // loop stops.
    start = end + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    // The first equals sign splits the line, so a value may contain more: "password=a=b" gives the
    // password "a=b". Blanks around the value are lost, and a key given twice keeps its last
    // value.
    const size_t eq = line.find('=');
    // The line itself is never quoted: it may be a password written without its key.
    if (eq == std::string_view::npos) {
      return Gbk("第 ") + std::to_string(lineNo) + Gbk(" 行不是 键=值");
    }
    const std::string_view key = Trimmed(line.substr(0, eq));
    const std::string value(Trimmed(line.substr(eq + 1)));
    if (!Printable(value)) return Gbk("第 ") + std::to_string(lineNo) + Gbk(" 行含控制字符");
    if (key == "user") {
      out.User = value;
    } else if (key == "password") {
      out.Password = value;
    } else if (key == "token") {
      out.Token = value;
    } else {
      return Gbk("第 ") + std::to_string(lineNo) + Gbk(" 行: 只认 user、password、token");
    }
  }
  // Emptiness stands for absence here: "token=" with nothing after it falls through to the user
  // and password check.
  if (!out.Token.empty()) {
    if (!out.User.empty() || !out.Password.empty()) {
      return Gbk("token 与 user/password 只能用一种");
    }
    out.Kind = TClusterCredentials::TKind::kToken;
    return "";
  }
  if (out.User.empty() || out.Password.empty()) {
    return Gbk("须有 user 和 password，或者 token");
  }
  out.Kind = TClusterCredentials::TKind::kUserPassword;
  return "";
}

namespace {

std::string MaskedList(const std::string& urls) {
  std::string out;
  for (const std::string& url : SplitClusterUrls(urls)) {
    if (!out.empty()) out += ',';
    out += MaskedUrl(url);
  }
  return out;
}

std::string OrDefault(const std::string& value) {
  return value.empty() ? Gbk("(默认)") : value;
}

}  // namespace

std::string ClusterChanges(const TClusterSettings& from, const TClusterFiles& fromFiles,
                           const TClusterSettings& to, const TClusterFiles& toFiles) {
  static const std::string head = Gbk("集群: ");
  // Switching on or off is reported alone, without the other differences. When both sides are off,
  // nothing is reported, even if their values differ.
  if (from.Enabled() != to.Enabled()) {
    return head + (to.Enabled() ? Gbk("启用，频道 ") + to.Channel : Gbk("停用"));
  }
  if (!to.Enabled()) return "";
  std::vector<std::string> parts;
  const auto value = [&parts](TClusterKey key, const std::string& a, const std::string& b) {
    if (a != b) parts.push_back(ClusterKeyName(key) + " " + OrDefault(a) + " -> " + OrDefault(b));
  };
  // A file is named by its path; a new content under the same path is said as such.
  const auto file = [&parts](TClusterKey key, const std::string& a, const std::string& b,
                             bool contentChanged) {
    // A changed path hides the content flag, so one file gives at most one entry.
    if (a != b) {
      parts.push_back(ClusterKeyName(key) + " " + OrDefault(FileSys::PathForMessage(a)) + " -> " +
                      OrDefault(FileSys::PathForMessage(b)));
    } else if (contentChanged) {
      parts.push_back(ClusterKeyName(key) + Gbk(" 内容已更新"));
    }
  };
  // The masked forms are compared first, and only they are put in the message. If they agree while
  // the raw strings differ, the change lies in what masking hides, so it is mentioned without
  // values.
  const std::string fromUrls = MaskedList(from.Urls), toUrls = MaskedList(to.Urls);
  if (fromUrls != toUrls) {
    value(TClusterKey::kUrls, fromUrls, toUrls);
  } else if (from.Urls != to.Urls) {
    parts.push_back(ClusterKeyName(TClusterKey::kUrls) + Gbk(" 中的凭据已更新"));
  }
  value(TClusterKey::kChannel, from.Channel, to.Channel);
  value(TClusterKey::kName, from.Name, to.Name);
  value(TClusterKey::kTlsHost, from.TlsHost, to.TlsHost);
  value(TClusterKey::kPresence, std::to_string(from.PresenceSeconds),
        std::to_string(to.PresenceSeconds));
  value(TClusterKey::kHeartbeat, std::to_string(from.HeartbeatSeconds),
        std::to_string(to.HeartbeatSeconds));
  value(TClusterKey::kStale, std::to_string(from.StaleSeconds), std::to_string(to.StaleSeconds));
  value(TClusterKey::kForget, std::to_string(from.ForgetSeconds), std::to_string(to.ForgetSeconds));
  file(TClusterKey::kCa, from.CaFile, to.CaFile, fromFiles.Ca != toFiles.Ca);
  file(TClusterKey::kCert, from.CertFile, to.CertFile, fromFiles.Cert != toFiles.Cert);
  file(TClusterKey::kKey, from.KeyFile, to.KeyFile, fromFiles.Key != toFiles.Key);
  file(TClusterKey::kCreds, from.CredsFile, to.CredsFile,
       !(fromFiles.Credentials == toFiles.Credentials));
  // No entries means an empty string, not a bare heading, so the caller can tell that there is
  // nothing to report.
  if (parts.empty()) return "";
  std::string line = head;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += Gbk("，");
    line += parts[i];
  }
  return line;
}

TClusterFilesLoad LoadClusterFiles(const TClusterSettings& s) {
  TClusterFilesLoad load;
  struct TOne {
    const std::string& key;
    const std::string& path;
    bool secret;
    std::string* into;
  };
  // The raw text stays local to this call; the result receives only the parsed credentials.
  std::string credentials;
  const TOne files[] = {{ClusterKeyName(TClusterKey::kCa), s.CaFile, false, &load.Files.Ca},
                        {ClusterKeyName(TClusterKey::kCert), s.CertFile, false, &load.Files.Cert},
                        {ClusterKeyName(TClusterKey::kKey), s.KeyFile, true, &load.Files.Key},
                        {ClusterKeyName(TClusterKey::kCreds), s.CredsFile, true, &credentials}};
  for (const TOne& one : files) {
    // An empty path means the file is not configured, which is no error; its field stays as it
    // was.
    if (one.path.empty()) continue;
    TRead r = ReadOne(one.key, one.path, one.secret, load.Warnings);
    if (!r.problem.empty()) {
      // The first failure ends the loading. Files read before it and their warnings remain in the
      // result, so Problem must be checked before Files is used.
      load.Problem = std::move(r.problem);
      return load;
    }
    *one.into = std::move(r.bytes);
  }
  // The path is tested, not the text: without a credentials file the parser would get an empty
  // string and complain of a missing user and password.
  if (!s.CredsFile.empty()) {
    const std::string why = ParseClusterCredentials(credentials, load.Files.Credentials);
    if (!why.empty()) {
      load.Problem = ClusterKeyName(TClusterKey::kCreds) + ": " +
                     FileSys::PathForMessage(s.CredsFile) + ": " + why;
    }
  }
  return load;
}
