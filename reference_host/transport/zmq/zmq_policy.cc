/*
 * Decides, from the settings alone, whether the service may listen at its endpoint and whether the
 * host may connect to its own. Both checks take the CURVE files as a pair and return false with a
 * message in *error at the first problem, leaving *error alone on success. The service check also
 * fills the ZmqServiceOptions that ZmqService::Open later uses, so it must run before the service
 * is built from them. The host check only reads its files and keeps nothing from them.
 */
#include "transport/zmq/zmq_policy.h"

#include "objects/printable.h"
#include "transport/zmq/curve_keys.h"
#include "transport/split_list.h"
#include "transport/zmq/endpoint_check.h"

namespace kvxhost {

bool IsPrivateEndpoint(const std::string& e) {
  // Comparing from position 0 is fine for a string shorter than the prefix: "ipc" or an empty
  // endpoint simply does not match.
  if (e.compare(0, 9, "inproc://") == 0) return true;
  return e.compare(0, 6, "ipc://") == 0 && !IsSharedIpc(e);
}

// Checks the socket's place first, then the key pair, and falls back to judging the endpoint only
// when no keys are given. The place check applies with CURVE too, unlike the host's.
bool CheckZmqServicePolicy(const ZmqPipeOptions& keys, bool insecure,
                           ZmqServiceOptions* server, std::string* error) {
  if (!server->allow_shared_ipc) {
    const std::string problem = SharedIpcProblem(server->endpoint);
    if (!problem.empty()) {
      *error = Printable(problem, 4096);
      return false;
    }
  }
  const std::string& secret = keys.secret_key_file;
  const std::string& admit = keys.admit_keys;
  // True when exactly one is given: with a secret key and no admit keys this is false != true.
  // Past this point, testing `secret` alone answers for both.
  if (secret.empty() != admit.empty()) {
    *error = std::string(secret.empty() ? "--admit-keys is given without "
                                          "--secret-key"
                                        : "--secret-key is given without "
                                          "--admit-keys") +
             ": CURVE needs both (the service's secret certificate "
             "BASE.key_secret, and the hosts' public certificates: a file "
             "or a directory of them)";
    return false;
  }
  if (!secret.empty()) {
    CurveCertificate own;
    std::string why;
    if (!ReadCertificateFile(secret, true, &own, &why)) {
      *error = "--secret-key must be the service's secret certificate "
               "(BASE.key_secret of `commagent-service keygen BASE`): " + why;
      return false;
    }
    // Fills server->admitted directly, so a later failure must not be followed by using *server.
    if (!LoadAllowList(admit, &server->admitted, &why)) {
      *error = "--admit-keys must be a public certificate or a directory of "
               "them: " + why;
      return false;
    }
    // Set only after both files have been read, so a bad allow-list never leaves the socket
    // options with keys.
    server->socket.curve.public_key = own.public_key;
    server->socket.curve.secret_key = own.secret_key;
  } else if (!IsLocalEndpoint(server->endpoint) && !insecure) {
    *error = "refusing to listen on " +
             Printable(server->endpoint) +
             " without CURVE: anyone who can reach that address could send "
             "requests and read answers. Give --secret-key and --admit-keys "
             "(make keys with `commagent-service keygen BASE`), listen on "
             "loopback or ipc, or give --insecure to accept the risk.";
    // `insecure` waives this refusal and the next. Testing non-local endpoints first gives them
    // the message about the network; the next branch sees only local ones, such as loopback, or a
    // shared ipc place that allow_shared_ipc let through above.
    return false;
  } else if (!insecure && !IsPrivateEndpoint(server->endpoint)) {
    *error = "refusing to serve " + Printable(server->endpoint) +
             " without CURVE: every program on this machine could send "
             "requests, and a message of many parts is held whole before the "
             "service can count it, without bound. Give --secret-key and "
             "--admit-keys, listen on an ipc socket in a directory only you "
             "may write, or give --insecure to trust every local program "
             "with the service's memory.";
    return false;
  }
  return true;
}

namespace {

// CURVE's two files: both or neither, each of its kind. Read here, before
// anything is opened, so that a wrong file is a usage error (exit 2).
bool CheckHostKeys(const ZmqPipeOptions& t, std::string* error) {
  const bool secret = !t.secret_key_file.empty();
  // Both sides mean "was given", so they differ when just one file is named.
  if (secret != !t.service_key_file.empty()) {
    *error = std::string(secret ? "--secret-key is given without "
                                  "--service-key"
                                : "--service-key is given without "
                                  "--secret-key") +
             " (or secret_key and service_key of <transport>): CURVE needs "
             "both, this host's secret certificate BASE.key_secret and the "
             "service's public certificate BASE.key";
    return false;
  }
  // Neither file was given, which is valid here: CheckHostIpcPlaces then judges the endpoints
  // instead.
  if (!secret) return true;
  // Scratch space for both reads below; only their success matters, and the contents are dropped
  // on return.
  CurveCertificate certificate;
  std::string why;
  if (!ReadCertificateFile(t.secret_key_file, true, &certificate,
                                    &why)) {
    *error = "--secret-key must be this host's secret certificate "
             "(BASE.key_secret of `commagent-service keygen BASE`): " + why;
    return false;
  }
  // The false asks for a public certificate, where the read above asked for a secret one.
  if (!ReadCertificateFile(t.service_key_file, false, &certificate,
                                    &why)) {
    *error = "--service-key must be the service's public certificate "
             "(BASE.key): " + why;
    return false;
  }
  return true;
}

// Without CURVE nothing proves who answers at an endpoint: an ipc socket is
// then only as trustworthy as its directory, checked as the service checks
// the place it listens at (transport/zmq/endpoint_check.h).
bool CheckHostIpcPlaces(const ZmqPipeOptions& t, bool allow_shared_ipc,
                        std::string* error) {
  // The secret key alone shows whether CURVE is in use, because CheckHostKeys has already refused
  // half a pair.
  if (!t.secret_key_file.empty() || allow_shared_ipc) return true;
  // The host may name several endpoints; one bad place refuses the whole list, and the first found
  // is the one reported.
  for (const std::string& endpoint : SplitList(t.endpoint)) {
    const std::string problem = SharedIpcProblem(endpoint);
    if (!problem.empty()) {
      *error = Printable(problem, 4096) +
               " (without CURVE the host cannot tell the service from "
               "whoever bound the socket)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckZmqHostPolicy(const ZmqPipeOptions& options, bool allow_shared_ipc,
                        std::string* error) {
  // Order matters: && stops at a key error, so the ipc check neither overwrites its message nor
  // runs on an unmatched pair.
  return CheckHostKeys(options, error) &&
         CheckHostIpcPlaces(options, allow_shared_ipc, error);
}

}  // namespace kvxhost
