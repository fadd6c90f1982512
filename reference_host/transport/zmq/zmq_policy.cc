#include "transport/zmq/zmq_policy.h"

#include "objects/printable.h"
#include "transport/zmq/curve_keys.h"
#include "transport/zmq/endpoint_check.h"

namespace kvxhost {

bool IsPrivateEndpoint(const std::string& e) {
  if (e.compare(0, 9, "inproc://") == 0) return true;
  return e.compare(0, 6, "ipc://") == 0 && !IsSharedIpc(e);
}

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
    if (!LoadAllowList(admit, &server->admitted, &why)) {
      *error = "--admit-keys must be a public certificate or a directory of "
               "them: " + why;
      return false;
    }
    server->socket.curve.public_key = own.public_key;
    server->socket.curve.secret_key = own.secret_key;
  } else if (!IsLocalEndpoint(server->endpoint) && !insecure) {
    *error = "refusing to listen on " +
             Printable(server->endpoint) +
             " without CURVE: anyone who can reach that address could send "
             "requests and read answers. Give --secret-key and --admit-keys "
             "(make keys with `commagent-service keygen BASE`), listen on "
             "loopback or ipc, or give --insecure to accept the risk.";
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

}  // namespace kvxhost
