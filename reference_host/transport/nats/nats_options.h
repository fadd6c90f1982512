// The settings of the NATS transport, their checks, the subjects it uses,
// and the one place where a libnats connection is made from them.
//
// Subjects (docs/wire.md, "On NATS"):
//   <prefix>.req.<service>   requests; services subscribe in queue group
//                            <service>, so each request reaches one of them
//   <prefix>.reg.<service>   registrations; every instance subscribes, no
//                            queue group
//   <prefix>.inbox.<inbox>.<token>.<component>.<packet id>.<mode>
//                            the reply subject of one call: each host
//                            connection subscribes to its own
//                            <prefix>.inbox.<inbox>.<token>.*.*.*;
//                            <token> is that connection's secret
//                            (ReplyToken), and the three last tokens tell
//                            it which component asked, and for which call
//
// CheckNatsOptions does every check that needs no server (names, URLs,
// numbers, the key and credential files), so that a bad setting is a usage
// error before anything is opened. Connect then makes the connection; its
// error line says what the server refused (a wrong credential, a missing
// permission) when it did.
#ifndef KVX_REFHOST_TRANSPORT_NATS_NATS_OPTIONS_H_
#define KVX_REFHOST_TRANSPORT_NATS_NATS_OPTIONS_H_

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/split_list.h"  // servers is such a list
#include "transport/transport.h"

namespace kvxhost {

// With the shared options (connect_timeout_ms; drain_ms and fail_fast on
// the host only).
struct NatsOptions : TransportOptions {
  // nats://HOST:PORT or tls://HOST:PORT, several separated by commas.
  std::string servers = "nats://127.0.0.1:4222";
  std::string service = "commagent";  // the service name: a subject token
  std::string subject_prefix = "kvx";  // one or more tokens
  // The host's inbox token; empty: a random one per pipe.
  std::string inbox;
  // Authentication: a credentials file (JWT and seed), or a file holding an
  // NKey user seed. Both secret: mode 0600 is required.
  std::string creds;
  std::string nkey_seed;
  // TLS: the authority that signed the server's certificate, and this
  // client's certificate and key (the key file is secret, mode 0600).
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  // Wait between reconnect attempts to a server of the list, milliseconds;
  // no jitter is added.
  int reconnect_wait_ms = 50;
  // Bytes libnats keeps of what is published while a connection is lost;
  // past it a publish fails (the call is then not delivered).
  int reconnect_buffer_bytes = 8 * 1024 * 1024;
  // The inbox (host) or request (service) subscription's pending limits:
  // past either, messages are dropped by libnats and counted
  // (slow_consumer_dropped).
  int pending_msgs_limit = 65536;
  int pending_bytes_limit = 64 * 1024 * 1024;
  // 1: each publish is written at once on the caller's thread; 0: libnats'
  // flusher thread writes what has been buffered (fewer writes, a thread
  // hop more on each call's path).
  int send_asap = 1;
  // Service only: subscriptions to the request subject in the queue group,
  // each with a delivery thread of libnats' that decodes the requests and
  // hands them to the stage; the server spreads the instance's requests
  // over them, so that one instance is not bound by one thread.
  int subscriptions = 1;
  // Service only: whether each request subscription publishes its answers
  // on a connection of its own (1) or on the one that took the request
  // (0). -1, the default: 1 when the service proves no identity to the
  // server (no credential, no certificate, no user in a URL), else 0. A
  // connection that only reads requests and one that only writes answers
  // do not contend for one socket and its libnats lock; but a server's
  // allow_responses lets only the connection that received a request
  // publish to its reply subject, so under such permissions (as in
  // examples/nats/secure.conf) 1 would have every answer refused.
  int separate_answers = -1;
  // The connection's name, as the server's monitor (/connz) shows it: the
  // program and what it serves or runs as. Set by the programs.
  std::string client_name;
  // Liveness of the connection, both programs: a PING every
  // ping_interval_ms; a connection with more than max_pings_out of them
  // unanswered is stale, closed and made again to the next server of the
  // list. A silent cut is noticed within ping_interval_ms * (max_pings_out
  // + 1).
  int ping_interval_ms = 500;
  int max_pings_out = 2;
  // A socket write that has not completed within this long fails, and
  // libnats counts the connection as broken and reconnects (0: blocking
  // writes with no limit).
  int write_deadline_ms = 500;
  // Host only: connections to the bus, each with its own reply token,
  // answer subscription (and delivery thread), send queue and publisher
  // thread; the callers' threads are spread over them. One connection's
  // publisher thread writes every request of its callers, one socket write
  // each, and stops near one core's worth; more connections spread that
  // work (and the answers' delivery), at a thread pair, a socket and a
  // subscription more each on the host and the server.
  int connections = 4;
  // Not a setting: the servers are tried in the order given, not in
  // libnats' random order (the host's later connections, so that they join
  // the server its first one reached).
  bool servers_in_order = false;
  // Host only: requests waiting for a connection's publisher thread (see
  // nats_send_queue.h); past it a send is not delivered at once.
  int send_queue = 1024;
  // Host only: a request that has waited this long for the publisher (held
  // up by a write that cannot progress) is not delivered but dropped.
  int send_timeout_ms = 20;
};

// Empty when `options` can be used; otherwise one line naming the setting
// (by its attribute) and what is wrong. `host`: the host's checks (inbox)
// too. Reads the key and credential files it names (they must be regular
// files, the secret ones of mode 0600).
std::string CheckNatsOptions(const NatsOptions& options, bool host);

// Whether a client of `options` proves who it is to the server: a
// credentials file, an NKey seed or a TLS client certificate. Without one,
// both programs refuse to run (exit 2) unless --insecure is given, and then
// warn at every start with InsecureNatsWarning.
bool NatsAuthenticated(const NatsOptions& options);
// The refusal's line, and the warning of an --insecure start.
std::string InsecureNatsRefusal(const NatsOptions& options);
std::string InsecureNatsWarning(const NatsOptions& options);

// Whether the service's answers go on connections of their own
// (separate_answers resolved; see there).
bool SeparateAnswers(const NatsOptions& options);

// `options` for a later connection of a program that made `first`: the
// server `first` is on comes first, then the others of the list in their
// order (servers_in_order), so that a program's connections share one
// server and a fault of the cluster touches them as it would touch one.
NatsOptions FollowingConnection(const NatsOptions& options,
                                natsConnection* first);

// Whether `token` is a usable subject token: letters, digits, '-' and '_'.
bool IsSubjectToken(const std::string& token);

std::string RequestSubject(const NatsOptions& options);
std::string RegistrationSubject(const NatsOptions& options);
// <prefix>.inbox.<inbox>: the host's subscription is this plus ".>".
std::string InboxBase(const NatsOptions& options, const std::string& inbox);
// A random inbox token of 22 letters and digits.
std::string RandomInboxToken();

// The secret of one host connection's reply subjects: 128 bits from
// OpenSSL's generator, as 26 characters of base32 (a subject token). Only
// the services that took this connection's requests see it, and nobody
// who may not subscribe to the inbox can learn it, so an answer carrying
// it answers a request this connection made. False (and *token empty)
// when the generator fails: no connection may then be opened.
bool ReplyToken(std::string* token);
// Characters of a reply token.
constexpr size_t kReplyTokenSize = 26;

// The longest subject a program publishes or subscribes to, in bytes: the
// settings are refused (CheckNatsOptions) when the longest reply subject
// they make would be longer, so that no subject is ever cut.
constexpr size_t kMaxSubjectSize = 256;
// The longest reply subject `options` make (with the given inbox length,
// or the random one's when the inbox is empty).
size_t LongestReplySubject(const NatsOptions& options);

// What a reply subject says: the component and the call. False when the
// subject is not <base>.<component>.<id>.<mode> with three numbers (the
// pipe passes <prefix>.inbox.<inbox>.<token> as base).
struct ReplyTarget {
  uint32_t component = 0;
  int32_t packet_id = 0;
  int32_t mode = 0;
};
bool ParseReplySubject(const char* subject, const std::string& base,
                       ReplyTarget* target);

// Callbacks of a connection; any may be null. They run on libnats' threads.
struct NatsCallbacks {
  natsConnectionHandler disconnected = nullptr;
  natsConnectionHandler reconnected = nullptr;
  natsConnectionHandler closed = nullptr;
  natsErrHandler error = nullptr;
  void* closure = nullptr;
};

// Connects to the servers of `options` (CheckNatsOptions passed). On
// failure answers null with one line in *error, which says so when the
// server refused this client's credentials.
natsConnection* ConnectNats(const NatsOptions& options,
                            const NatsCallbacks& callbacks, std::string* error);

// The text of a libnats failure: the status and the thread's last error.
std::string NatsErrorText(natsStatus status);

// NKeys (user keys). The public key of the seed in `seed_text` (the first
// line starting "SU"), or empty with the reason in *error.
std::string NKeyPublicFromSeed(const std::string& seed_text,
                               std::string* error);
// Makes a new user key: writes its seed to `path` (mode 0600, refused when
// the file exists) and answers its public key; empty on failure.
std::string WriteNKeySeed(const std::string& path, std::string* error);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_NATS_NATS_OPTIONS_H_
