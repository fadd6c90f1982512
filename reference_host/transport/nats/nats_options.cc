#include "transport/nats/nats_options.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "objects/printable.h"
#include "transport/config_file.h"

namespace kvxhost {

namespace {

// Key and credential files are small; anything larger is not one.
constexpr size_t kMaxSecretFile = 64 * 1024;
// A CA or chain file can hold many certificates, so its bound is larger than a secret's: 1 MiB
// against 64 KiB.
constexpr size_t kMaxCertificateFile = 1024 * 1024;

// A character's position is its five-bit value: 'A' is 0, 'Z' 25, '2' 26 and '7' 31. Lower case is
// not in it, so FromBase32 refuses it.
const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// NKey prefix bytes: a seed, and a user's key.
constexpr uint8_t kPrefixSeed = 18 << 3;
// The top five bits of each prefix select the first base32 letter: 18 gives 'S', 20 gives 'U'. A
// user's public key therefore starts with "U", and a user's seed, which packs both prefixes, with
// "SU".
constexpr uint8_t kPrefixUser = 20 << 3;
constexpr size_t kRawKey = 32;

// Works bit by bit from the top, without a table. The single byte 0x01 enters as 0x0100, reaches
// 0x8000 after seven shifts, and the eighth shifts that bit out and leaves 0x1021. Empty input
// gives 0.
uint16_t Crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0;  // XMODEM: polynomial 0x1021, initial 0
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Encodes without '=' padding, so n bytes become 8n/5 characters, rounded up: a 36-byte seed gives
// 58, a 35-byte public key 56.
std::string Base32(const std::string& bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended into the
  // buffer's higher bits.
  for (unsigned char c : bytes) {
    // Only the low `bits` bits still count. At most 4 wait here, so 12 is the most ever pending;
    // older ones shift out of the 32 harmlessly.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right. For the byte 0xFF, 11111 gives '7' and
  // the remaining 111 becomes 11100, which is 28 or '4'.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// The inverse of Base32. Fewer than eight bits left at the end make no byte: 58 characters are 290
// bits, which is 36 bytes and 2 bits over. On false, *bytes holds what was decoded up to the bad
// character.
bool FromBase32(const std::string& text, std::string* bytes) {
  uint32_t buffer = 0;
  int bits = 0;
  bytes->clear();
  for (char c : text) {
    const char* at = std::strchr(kBase32, c);
    // strchr also finds the terminating zero of kBase32, so without the '\0' test a zero byte in
    // the text would count as value 32.
    if (c == '\0' || at == nullptr) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(at - kBase32);
    bits += 5;
    if (bits >= 8) {
      bytes->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return true;
}

// Adds the checksum and encodes.
std::string Encode(std::string raw) {
  // The checksum covers the prefix bytes as well as the key, and must be taken before its own two
  // bytes are appended.
  const uint16_t crc =
      Crc16(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // Low byte first; NKeyPublicFromSeed puts the two together in the same order.
  raw.push_back(static_cast<char>(crc & 0xFF));
  raw.push_back(static_cast<char>(crc >> 8));
  return Base32(raw);
}

// Derives the Ed25519 public key from exactly 32 seed bytes and encodes it as prefix, key and
// checksum: 1 + 32 + 2 bytes. An empty result means OpenSSL could not do it.
std::string PublicKeyOf(const uint8_t* seed) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kRawKey),
      EVP_PKEY_free);
  if (!key) return std::string();
  uint8_t pub[kRawKey];
  // OpenSSL reads this as the room in pub and writes back the length it used, hence the second
  // check below.
  size_t size = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &size) != 1 ||
      size != kRawKey) {
    return std::string();
  }
  std::string raw(1, static_cast<char>(kPrefixUser));
  raw.append(reinterpret_cast<const char*>(pub), kRawKey);
  return Encode(raw);
}

// Reads the file and then has the mode from that read judged. *text may be filled even when a
// problem is returned, so callers test the result first.
std::string Secret(const std::string& attr, const std::string& path,
                   const char* what, std::string* text) {
  mode_t mode = 0;
  std::string error;
  if (!ReadConfigFile(path, kMaxSecretFile, text, &mode, &error)) {
    return attr + ": " + error;
  }
  const std::string problem = OwnerOnlyProblem(path, mode, what);
  return problem.empty() ? std::string() : attr + ": " + problem;
}

// Only tries the read and throws the contents away. No mode is asked for, because certificates are
// not secret; whether the contents parse shows when libnats loads them.
std::string Readable(const std::string& attr, const std::string& path) {
  std::string text, error;
  if (!ReadConfigFile(path, kMaxCertificateFile, &text, nullptr, &error)) {
    return attr + ": " + error;
  }
  return std::string();
}

// Checks the text between dots piece by piece. "kvx" and "a.b" pass; "", ".a", "a." and "a..b"
// fail because each has an empty token, and wildcards fail because '*' and '>' are not token
// characters.
bool IsSubject(const std::string& subject) {
  size_t start = 0;
  for (;;) {
    const size_t dot = subject.find('.', start);
    const std::string token = subject.substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!IsSubjectToken(token)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// The letters are compared as ranges, so the locale has no say. Dots, blanks and the wildcards '*'
// and '>' are kept out, so a token put into a subject cannot change its number of levels or widen
// what it matches.
bool IsSubjectToken(const std::string& token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Each server URL is nats:// or tls://, with a host and, if given, a port
// from 1 to 65535.
std::string CheckServers(const std::string& list) {
  const std::vector<std::string> servers = SplitList(list);
  if (servers.empty()) return "servers: no server URL given";
  for (const std::string& url : servers) {
    const size_t scheme = url.find("://");
    // Without "://" the kind stays empty and is turned down just below, so `scheme + 3` is never
    // computed from npos.
    const std::string kind =
        scheme == std::string::npos ? std::string() : url.substr(0, scheme);
    if (kind != "nats" && kind != "tls") {
      return "servers: \"" + url +
             "\" is not a server URL: use nats://HOST:PORT or tls://HOST:PORT";
    }
    const std::string rest = url.substr(scheme + 3);
    // The port is what follows the last colon. A URL without a colon passes, and libnats then uses
    // its default port.
    const size_t colon = rest.rfind(':');
    const std::string port =
        colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    // The order matters: std::stoi is reached only with one to five digits, so it can neither
    // throw nor overflow. "0" and "70000" get that far and fail on range; a colon at position 0
    // means there is no host.
    if (colon == 0 || rest.empty() ||
        (colon != std::string::npos &&
         (port.empty() || port.find_first_not_of("0123456789") !=
                              std::string::npos ||
          port.size() > 5 || std::stoi(port) == 0 || std::stoi(port) > 65535))) {
      return "servers: \"" + url + "\" has no usable host and port";
    }
  }
  return std::string();
}

// The service, the subject prefix and (for a host) the inbox token.
std::string CheckSubjects(const NatsOptions& o, bool host) {
  if (!IsSubjectToken(o.service)) {
    return "service: \"" + o.service +
           "\" is not a subject token (letters, digits, '-' and '_', 1 to 64 "
           "of them)";
  }
  if (!IsSubject(o.subject_prefix)) {
    return "subject_prefix: \"" + o.subject_prefix +
           "\" is not a subject of plain tokens separated by dots";
  }
  if (host && !o.inbox.empty() && !IsSubjectToken(o.inbox)) {
    return "inbox: \"" + o.inbox +
           "\" is not a subject token (letters, digits, '-' and '_', 1 to 64 "
           "of them)";
  }
  // A reply subject is the longest subject of a run (the request and
  // registration subjects add at most 69 characters to the prefix).
  const size_t longest = LongestReplySubject(o);
  if (longest > kMaxSubjectSize) {
    return "subject_prefix: the subjects it makes reach " +
           std::to_string(longest) +
           " characters, more than " + std::to_string(kMaxSubjectSize) +
           " (a reply subject adds the inbox, a 26-character token and the "
           "call's three numbers to it): shorten it or the inbox";
  }
  return std::string();
}

// At most one of creds and nkey_seed, owner-only and holding what it names.
std::string CheckCredentials(const NatsOptions& o) {
  // SetCredentialOptions would apply both if both were set, so the choice has to be settled here.
  if (!o.creds.empty() && !o.nkey_seed.empty()) {
    return "creds and nkey_seed: give one of them, not both";
  }
  std::string text;
  if (!o.creds.empty()) {
    std::string problem = Secret("creds", o.creds, "a credentials file", &text);
    if (!problem.empty()) return problem;
    // Only the marker line is looked for; the JWT itself is not parsed.
    if (text.find("-----BEGIN NATS USER JWT-----") == std::string::npos) {
      return "creds: " + o.creds + " holds no user JWT (\"-----BEGIN NATS "
                                   "USER JWT-----\")";
    }
  }
  if (!o.nkey_seed.empty()) {
    std::string problem = Secret("nkey_seed", o.nkey_seed, "an NKey seed",
                                 &text);
    if (!problem.empty()) return problem;
    std::string why;
    // This is the same derivation ConnectNats uses, so a damaged seed or another kind of key is
    // reported before any connection is tried.
    if (NKeyPublicFromSeed(text, &why).empty()) {
      return "nkey_seed: " + o.nkey_seed + ": " + why;
    }
  }
  return std::string();
}

// tls_cert and tls_key come together; the files named are readable, and the
// key is owner-only.
std::string CheckTls(const NatsOptions& o) {
  // The two flags differ exactly when one of the pair is given without the other. After this, a
  // non-empty tls_cert implies a non-empty tls_key, which SetTlsOptions relies on too.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return o.tls_cert.empty() ? "tls_cert: missing; tls_key needs it"
                              : "tls_key: missing; tls_cert needs it";
  }
  if (!o.tls_ca.empty()) {
    std::string problem = Readable("tls_ca", o.tls_ca);
    if (!problem.empty()) return problem;
  }
  if (!o.tls_cert.empty()) {
    std::string problem = Readable("tls_cert", o.tls_cert);
    // The key is read only once the certificate could be, so that the first problem is the one
    // reported.
    if (problem.empty()) {
      std::string text;
      problem = Secret("tls_key", o.tls_key, "a TLS private key", &text);
    }
    if (!problem.empty()) return problem;
  }
  return std::string();
}

}  // namespace

// Each step runs only while no problem has been found, so the cheap text checks come before those
// that read files.
std::string CheckNatsOptions(const NatsOptions& o, bool host) {
  std::string problem = CheckServers(o.servers);
  if (problem.empty()) problem = CheckSubjects(o, host);
  if (problem.empty()) problem = CheckCredentials(o);
  if (problem.empty()) problem = CheckTls(o);
  return problem;
}

bool NatsAuthenticated(const NatsOptions& o) {
  return !o.creds.empty() || !o.nkey_seed.empty() || !o.tls_cert.empty();
}

bool SeparateAnswers(const NatsOptions& o) {
  if (o.separate_answers >= 0) return o.separate_answers != 0;
  // A user in a URL (nats://user:password@host) may have permissions too.
  return !NatsAuthenticated(o) && o.servers.find('@') == std::string::npos;
}

NatsOptions FollowingConnection(const NatsOptions& options,
                                natsConnection* first) {
  NatsOptions o = options;
  char url[512] = "";
  natsConnection_GetConnectedUrl(first, url, sizeof url);
  if (url[0] == '\0') return o;
  std::string servers = url;
  for (const std::string& other : SplitList(options.servers)) {
    if (other != url) servers += "," + other;
  }
  o.servers = servers;
  o.servers_in_order = true;
  return o;
}

std::string InsecureNatsRefusal(const NatsOptions& o) {
  return "refusing to use the bus at " + Printable(o.servers) +
         " without authentication: with no user of its own, any client of "
         "the server could read every request, answer and registration and "
         "publish into any inbox. Give --nkey-seed FILE or --creds FILE (and "
         "the server users with their permissions: examples/nats/secure.conf), "
         "or a TLS client certificate (--tls-cert, --tls-key), or give "
         "--insecure to accept the risk.";
}

std::string InsecureNatsWarning(const NatsOptions& o) {
  return "warning: --insecure: on the bus at " + Printable(o.servers) +
         " without authentication; any client of the server can read the "
         "requests and answers and answer calls";
}

// With the default settings this is "kvx.req.commagent", and RegistrationSubject gives
// "kvx.reg.commagent".
std::string RequestSubject(const NatsOptions& o) {
  return o.subject_prefix + ".req." + o.service;
}

std::string RegistrationSubject(const NatsOptions& o) {
  return o.subject_prefix + ".reg." + o.service;
}

// There is no trailing dot: Open appends ".>" and ParseReplySubject expects the '.' right after
// this base.
std::string InboxBase(const NatsOptions& o, const std::string& inbox) {
  return o.subject_prefix + ".inbox." + inbox;
}

std::string RandomInboxToken() {
  uint8_t bytes[22];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The pid and the time still make it unique on this machine.
    const uint64_t mix = static_cast<uint64_t>(getpid()) * 1000003u ^
                         static_cast<uint64_t>(time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<uint8_t>(mix >> ((i % 8) * 8)) + static_cast<uint8_t>(i);
    }
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Byte 200 gives 200 % 62 = 14, the letter 'O'. The alphabet holds only characters
  // IsSubjectToken accepts, so the result fits in a subject as one token.
  for (uint8_t b : bytes) out += kAlphabet[b % 62];
  return out;
}

bool ReplyToken(std::string* token) {
  token->clear();
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  *token = Base32(std::string(reinterpret_cast<const char*>(bytes),
                              sizeof bytes));
  return token->size() == kReplyTokenSize;
}

size_t LongestReplySubject(const NatsOptions& o) {
  // <prefix>.inbox.<inbox>.<token>.<component>.<packet id>.<mode>: the
  // component a 32-bit number, the packet id a positive 32-bit one.
  const size_t inbox = o.inbox.empty() ? 22 : o.inbox.size();
  return InboxBase(o, std::string(inbox, 'x')).size() + 1 + kReplyTokenSize +
         1 + 10 + 1 + 10 + 1 + 1;
}

// Takes apart what HandleMessage put together: with base "kvx.inbox.T", the subject
// "kvx.inbox.T.3.17.0" gives component 3, packet 17 and mode 0. *target is written only after the
// whole subject has been accepted.
bool ParseReplySubject(const char* subject, const std::string& base,
                       ReplyTarget* target) {
  // A match in strncmp shows that the subject has at least base.size() characters, so the index
  // after it reaches the terminator at worst. The '.' test keeps a longer inbox token with the
  // same beginning from matching.
  if (subject == nullptr || std::strncmp(subject, base.c_str(), base.size()) != 0 ||
      subject[base.size()] != '.') {
    return false;
  }
  const char* p = subject + base.size() + 1;
  int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    int64_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      // INT32_MAX has ten digits, so the cap loses no valid value and keeps v far from overflowing
      // 64 bits before the range test. No sign is accepted.
      if (++digits > 10) return false;
      ++p;
    }
    if (digits == 0 || v > INT32_MAX) return false;
    values[i] = v;
    if (i < 2) {
      if (*p != '.') return false;
      ++p;
    }
  }
  // Anything after the third number, even a dot, makes it a different subject.
  if (*p != '\0') return false;
  target->component = static_cast<uint32_t>(values[0]);
  target->packet_id = static_cast<int32_t>(values[1]);
  target->mode = static_cast<int32_t>(values[2]);
  return true;
}

// Call this on the thread where the failure happened and before another libnats call there, since
// the detail is that thread's last error. The detail is added only when the status text does not
// already contain it.
std::string NatsErrorText(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text.find(detail) == std::string::npos) {
    text += std::string(" (") + detail + ")";
  }
  return text;
}

namespace {

// Connects with an NKey or a credentials file made at most this many times.
constexpr int kSignedConnectTries = 4;

// The server refused the client's credentials (not a lost connection).
bool IsAuthorizationRefusal(natsStatus status) {
  if (status == NATS_CONNECTION_AUTH_FAILED) return true;
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // The first letter is left out so that both "Authorization" and "authorization" match.
  return detail != nullptr &&
         std::string(detail).find("uthorization") != std::string::npos;
}

// The server list, reconnection, timeouts, liveness and buffering.
// Reconnection: forever (a run ends by its own clock), quickly, with no
// jitter; what is published meanwhile is buffered up to the bound.
natsStatus SetServerOptions(natsOptions* opts, const NatsOptions& o) {
  const std::vector<std::string> servers = SplitList(o.servers);
  std::vector<const char*> urls;
  for (const std::string& url : servers) urls.push_back(url.c_str());
  natsStatus s =
      natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK && o.servers_in_order) {
    s = natsOptions_SetNoRandomize(opts, true);
  }
  if (s == NATS_OK && !o.client_name.empty()) {
    s = natsOptions_SetName(opts, o.client_name.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, o.reconnect_wait_ms);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, 0, 0);
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectBufSize(opts, o.reconnect_buffer_bytes);
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, o.connect_timeout_ms);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, o.send_asap != 0);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(opts, o.pending_msgs_limit);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, o.ping_interval_ms);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, o.max_pings_out);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(opts, o.write_deadline_ms);
  return s;
}

// The credentials file or the NKey seed. False (with *error set) when the
// seed cannot be read or holds no key; otherwise *s is libnats's status.
bool SetCredentialOptions(natsOptions* opts, const NatsOptions& o,
                          natsStatus* s, std::string* error) {
  *s = NATS_OK;
  // The null seed file tells libnats that the one credentials file holds both the JWT and the
  // seed.
  if (!o.creds.empty()) {
    *s = natsOptions_SetUserCredentialsFromFiles(opts, o.creds.c_str(), nullptr);
  }
  if (*s == NATS_OK && !o.nkey_seed.empty()) {
    std::string text, why;
    if (!ReadConfigFile(o.nkey_seed, kMaxSecretFile, &text, nullptr, &why)) {
      *error = "nkey_seed: " + why;
      // *s is still NATS_OK on this path, so the caller must go by the return value.
      return false;
    }
    // libnats wants the public key next to the path of the seed file, so the key is derived here
    // from the file's text.
    const std::string pub = NKeyPublicFromSeed(text, &why);
    if (pub.empty()) {
      *error = "nkey_seed: " + why;
      return false;
    }
    *s = natsOptions_SetNKeyFromSeed(opts, pub.c_str(), o.nkey_seed.c_str());
  }
  return true;
}

// TLS is on when a CA or a certificate is given or any server is tls://.
bool UsesTls(const NatsOptions& o) {
  bool secure = !o.tls_ca.empty() || !o.tls_cert.empty();
  for (const std::string& url : SplitList(o.servers)) {
    if (url.compare(0, 6, "tls://") == 0) secure = true;
  }
  return secure;
}

// What to check after a failed connect, from libnats' text and the TLS
// settings given; empty when nothing points at TLS.
std::string TlsHint(const NatsOptions& o, const std::string& text) {
  if (!UsesTls(o)) {
    return text.find("TLS") != std::string::npos ||
                   text.find("SSL") != std::string::npos ||
                   text.find("ecure") != std::string::npos
               ? ": the server requires TLS: use tls:// URLs and --tls-ca "
                 "(tls_ca), the authority of its certificate"
               : std::string();
  }
  // The server's certificate failed its check against the trusted ones.
  if (text.find("certificate verify failed") != std::string::npos ||
      text.find("issuer certificate") != std::string::npos ||
      text.find("self-signed") != std::string::npos ||
      text.find("self signed") != std::string::npos) {
    return o.tls_ca.empty()
               ? ": the server's certificate is signed by no authority this "
                 "client trusts: give --tls-ca (tls_ca) the one that signed it"
               : ": the server's certificate is not signed by the authority "
                 "of --tls-ca (tls_ca) " + Printable(o.tls_ca, 1024) +
                 ": give the one that signed it";
  }
  if (o.tls_cert.empty()) {
    return ": a server that requires client certificates (verify: true) "
           "closes the connection of a client without one: give --tls-cert "
           "and --tls-key (tls_cert, tls_key)";
  }
  return ": check that the server accepts the client certificate of "
         "--tls-cert (signed by the authority of its ca_file)";
}

natsStatus SetTlsOptions(natsOptions* opts, const NatsOptions& o) {
  const bool secure = UsesTls(o);
  natsStatus s = NATS_OK;
  if (secure) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && !o.tls_ca.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, o.tls_ca.c_str());
  }
  if (s == NATS_OK && !o.tls_cert.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, o.tls_cert.c_str(),
                                          o.tls_key.c_str());
  }
  return s;
}

// The connection-event callbacks the caller gave.
natsStatus SetCallbackOptions(natsOptions* opts, const NatsCallbacks& cb) {
  natsStatus s = NATS_OK;
  // A null callback is not set at all, which leaves libnats's own behaviour for that event. All
  // four share one closure, which must live as long as they can be called.
  if (cb.disconnected != nullptr) {
    s = natsOptions_SetDisconnectedCB(opts, cb.disconnected, cb.closure);
  }
  if (s == NATS_OK && cb.reconnected != nullptr) {
    s = natsOptions_SetReconnectedCB(opts, cb.reconnected, cb.closure);
  }
  if (s == NATS_OK && cb.closed != nullptr) {
    s = natsOptions_SetClosedCB(opts, cb.closed, cb.closure);
  }
  if (s == NATS_OK && cb.error != nullptr) {
    s = natsOptions_SetErrorHandler(opts, cb.error, cb.closure);
  }
  return s;
}

// Connects with the options made; a signed connect is tried again when the
// server refuses it. libnats 3.4 leaves the signature out of its CONNECT
// when the signature over the server's nonce starts with a zero byte: one
// signed connect in 256 is refused as an authorization violation. Each
// connect signs a new nonce, so a key the server knows gets in on a further
// try, and one it does not is refused every time. (Its own reconnects retry
// by themselves.)
natsConnection* ConnectWithOptions(natsOptions* opts, const NatsOptions& o,
                                   std::string* error) {
  natsConnection* nc = nullptr;
  natsStatus s = NATS_OK;
  const bool signs = !o.creds.empty() || !o.nkey_seed.empty();
  // The first connect is tried again every reconnect_wait_ms while no
  // server of the list can be reached, until connect_timeout_ms has passed
  // in all (a server that is starting is waited for, as a reconnection
  // would); a refusal (credentials, TLS) is final at once.
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(o.connect_timeout_ms);
  for (int tries = signs ? kSignedConnectTries : 1;;) {
    s = natsConnection_Connect(&nc, opts);
    if (s == NATS_OK) break;
    if (IsAuthorizationRefusal(s)) {
      if (--tries > 0) continue;
      break;
    }
    if (s != NATS_NO_SERVER) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= o.reconnect_wait_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(o.reconnect_wait_ms));
    natsOptions_SetTimeout(
        opts, static_cast<int64_t>(left.count() - o.reconnect_wait_ms));
  }
  if (s != NATS_OK) {
    const std::string text = NatsErrorText(s);
    *error = "cannot connect to " + Printable(o.servers, 1024) + ": " + text;
    if (IsAuthorizationRefusal(s)) {
      *error += ": the server refused this client's credentials (check "
                "creds or nkey_seed, and the server's authorization)";
    } else {
      *error += TlsHint(o, text);
    }
    return nullptr;
  }
  return nc;
}

}  // namespace

natsConnection* ConnectNats(const NatsOptions& o, const NatsCallbacks& cb,
                            std::string* error) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) {
    *error = "cannot make the NATS options: " + NatsErrorText(s);
    return nullptr;
  }
  // The options are freed on every return, also after a successful connect, because the connection
  // works on its own copy.
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> owned(
      opts, natsOptions_Destroy);
  s = SetServerOptions(opts, o);
  // False means *error already holds the reason; going on to the general message below would
  // overwrite it. A libnats failure comes back through s instead.
  if (s == NATS_OK && !SetCredentialOptions(opts, o, &s, error)) return nullptr;
  if (s == NATS_OK) s = SetTlsOptions(opts, o);
  if (s == NATS_OK) s = SetCallbackOptions(opts, cb);
  if (s != NATS_OK) {
    *error = "cannot set the NATS options: " + NatsErrorText(s);
    return nullptr;
  }
  return ConnectWithOptions(opts, o, error);
}

// The checks go from coarse to fine: a seed line, its length, its checksum, then its kind. The
// length check must come first, since the later steps index into the decoded bytes.
std::string NKeyPublicFromSeed(const std::string& seed_text,
                               std::string* error) {
  // The seed is the first line that starts with "SU" (a credentials file
  // or a seed file alike); blanks around it are ignored.
  std::string seed;
  size_t start = 0;
  while (start < seed_text.size() && seed.empty()) {
    size_t end = seed_text.find('\n', start);
    if (end == std::string::npos) end = seed_text.size();
    std::string line = seed_text.substr(start, end - start);
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    // A line of blanks only stays as it is; it cannot start with "SU" and is passed over.
    if (first != std::string::npos) line = line.substr(first, last - first + 1);
    if (line.compare(0, 2, "SU") == 0) seed = line;
    start = end + 1;
  }
  if (seed.empty()) {
    *error = "holds no NKey user seed (a line starting \"SU\")";
    return std::string();
  }
  std::string raw;
  // The 36 bytes are two of prefix, 32 of key and two of checksum.
  if (!FromBase32(seed, &raw) || raw.size() != 2 + kRawKey + 2) {
    *error = "the seed is not a base32 NKey seed of the right length";
    return std::string();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  const uint16_t crc = Crc16(bytes, raw.size() - 2);
  const uint16_t stored =
      static_cast<uint16_t>(bytes[raw.size() - 2] | (bytes[raw.size() - 1] << 8));
  if (crc != stored) {
    *error = "the seed's checksum is wrong";
    return std::string();
  }
  // The key type is spread over two bytes: its top three bits are the low bits of the first, its
  // other five the high bits of the second. A user seed starts 0x95 0x00, so (5 << 5) | 0 is 160,
  // which is kPrefixUser, and 0x95 & 0xF8 is 0x90, which is kPrefixSeed.
  const uint8_t type = static_cast<uint8_t>(((bytes[0] & 7) << 5) |
                                            ((bytes[1] & 0xF8) >> 3));
  if ((bytes[0] & 0xF8) != kPrefixSeed || type != kPrefixUser) {
    *error = "the seed is not a user's NKey seed";
    return std::string();
  }
  std::string pub = PublicKeyOf(bytes + 2);
  if (pub.empty()) *error = "no public key can be made from the seed";
  return pub;
}

std::string WriteNKeySeed(const std::string& path, std::string* error) {
  uint8_t seed[kRawKey];
  if (RAND_bytes(seed, sizeof seed) != 1) {
    *error = "no random bytes for a key";
    return std::string();
  }
  const std::string pub = PublicKeyOf(seed);
  std::string raw;
  // Packs the two prefixes the way NKeyPublicFromSeed unpacks them: 0x90 | 5 is 0x95, and the low
  // five bits of 160 are 0, so the second byte is 0.
  raw.push_back(static_cast<char>(kPrefixSeed | (kPrefixUser >> 5)));
  raw.push_back(static_cast<char>((kPrefixUser & 31) << 3));
  raw.append(reinterpret_cast<const char*>(seed), kRawKey);
  const std::string text = Encode(raw) + "\n";
  // The array may be wiped only now, because pub and raw are both made from it.
  OPENSSL_cleanse(seed, sizeof seed);
  // O_EXCL makes an existing file an error, so a key in use is not overwritten. The mode is given
  // at creation, so the file is at no moment open to others.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return std::string();
  }
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released whatever the write did.
  // A short write counts as a failure.
  if (close(fd) != 0 || !written || pub.empty()) {
    *error = "cannot write " + path;
    return std::string();
  }
  return pub;
}

}  // namespace kvxhost
