/*
 * Reads, checks and makes CURVE certificates, and decides which client keys may connect.
 * ParseCertificate and ReadCertificateFile load one certificate, LoadAllowList gathers public keys
 * from a file or a directory of files, and WriteKeyPair makes a new pair; these answer false with
 * a text in *error when they fail. ZapHandler answers libzmq's authentication requests on a thread
 * of its own, looking each client key up in a set given at construction. Its socket is handed from
 * thread to thread: set up and bound first, then used by Run, then closed by Stop after the join.
 */
#include "transport/zmq/curve_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "transport/config_file.h"

namespace kvxhost {

namespace {

// A certificate larger than this is not one.
constexpr size_t kMaxCertificateBytes = 64 * 1024;
// An allow-list directory with more entries than this is not one.
constexpr size_t kMaxAllowListEntries = 4096;

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// For `name = "value"` (quotes optional) returns true with the value.
bool Property(const std::string& line, const char* name, std::string* value) {
  // The line public-key = "abc" leaves = "abc", then "abc" in its quotes, then the bare abc. The
  // name must be followed by '=' after optional blanks, so public-keys = x leaves s = x and is no
  // match.
  const size_t n = std::strlen(name);
  if (line.compare(0, n, name) != 0) return false;
  std::string rest = Trim(line.substr(n));
  if (rest.empty() || rest[0] != '=') return false;
  rest = Trim(rest.substr(1));
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
      rest.back() == rest.front()) {
    rest = rest.substr(1, rest.size() - 2);
  }
  *value = rest;
  return true;
}

std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Every public-key value in `text`, in order.
std::vector<std::string> PublicKeys(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream lines(text);
  std::string line, value;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (Property(line, "public-key", &value)) keys.push_back(value);
  }
  return keys;
}

bool WriteNewFile(const std::string& path, const std::string& text,
                  mode_t mode, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        mode);
  if (fd < 0) {
    *error = Errno("cannot create " + path);
    return false;
  }
  // The mode is exact whatever the umask.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) *error = Errno("cannot write " + path);
  if (::close(fd) != 0 && ok) {
    *error = Errno("cannot write " + path);
    ok = false;
  }
  return ok;
}

}  // namespace

bool IsZ85Key(const std::string& text) {
  // The length comes first because decoding turns 5 characters into 4 bytes: 40 give the 32 that
  // fit in the array, and longer text would run past it.
  if (text.size() != kCurveKeyTextLength) return false;
  uint8_t bytes[kCurveKeyBytes];
  return zmq_z85_decode(bytes, text.c_str()) != nullptr;
}

bool ParseCertificate(const std::string& text, bool need_secret,
                      CurveCertificate* out, std::string* error) {
  std::vector<std::string> publics;
  std::vector<std::string> secrets;
  std::istringstream lines(text);
  std::string line, value;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (Property(line, "public-key", &value)) publics.push_back(value);
    if (Property(line, "secret-key", &value)) secrets.push_back(value);
  }
  if (publics.size() != 1) {
    *error = publics.empty() ? "no public-key line"
                             : "more than one public-key line";
    return false;
  }
  if (!IsZ85Key(publics[0])) {
    *error = "the public key is not 40 characters of Z85";
    return false;
  }
  // From here on out is changed even if the secret key is refused later: it then holds the public
  // key and an empty secret_key.
  out->public_key = publics[0];
  out->secret_key.clear();
  if (!need_secret) return true;
  if (secrets.size() != 1) {
    *error = secrets.empty() ? "no secret-key line (is this the public "
                               "certificate?)"
                             : "more than one secret-key line";
    return false;
  }
  if (!IsZ85Key(secrets[0])) {
    *error = "the secret key is not 40 characters of Z85";
    return false;
  }
  char derived[kCurveKeyTextLength + 1] = {};
  if (zmq_curve_public(derived, secrets[0].c_str()) != 0 ||
      out->public_key != derived) {
    *error = "the public key is not the one of the secret key";
    return false;
  }
  out->secret_key = secrets[0];
  return true;
}

bool ReadCertificateFile(const std::string& path, bool need_secret,
                         CurveCertificate* out, std::string* error) {
  std::string text;
  mode_t mode = 0;
  if (!ReadConfigFile(path, kMaxCertificateBytes, &text, &mode, error)) {
    return false;
  }
  // What the file holds first: a public certificate given as the secret
  // one says so, whatever its mode.
  std::string why;
  if (!ParseCertificate(text, need_secret, out, &why)) {
    *error = path + ": " + why;
    return false;
  }
  if (need_secret) {
    // An empty answer means there is no objection to the file's mode. Otherwise out is reset, so
    // the caller is not left holding the secret key just read.
    const std::string problem = OwnerOnlyProblem(path, mode, "a secret key");
    if (!problem.empty()) {
      *out = CurveCertificate();
      *error = problem;
      return false;
    }
  }
  return true;
}

bool LoadAllowList(const std::string& path, std::set<std::string>* keys,
                   std::string* error) {
  // The path itself is opened without blocking and judged by fstat of what
  // was opened: a FIFO or a device is refused at once, never read.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("cannot read the allow-list " + path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Errno("cannot read the allow-list " + path);
    ::close(fd);
    return false;
  }
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::fdopendir(fd);  // owns fd from here on
    if (dir == nullptr) {
      *error = Errno("cannot read the allow-list " + path);
      ::close(fd);
      return false;
    }
    // Every entry but the hidden ones must be a regular file; each is read
    // by ReadConfigFile, which judges it again by what it opens.
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // The test comes before the push, so 4096 entries pass and the next one is refused.
      if (files.size() == kMaxAllowListEntries) {
        *error = "the allow-list " + path + " holds more than " +
                 std::to_string(kMaxAllowListEntries) + " entries";
        ::closedir(dir);
        return false;
      }
      files.push_back(path + "/" + entry->d_name);
    }
    ::closedir(dir);
  } else {
    ::close(fd);
    files.push_back(path);
  }
  for (const std::string& file : files) {
    std::string text;
    if (!ReadConfigFile(file, kMaxCertificateBytes, &text, nullptr, error)) {
      *error = "the allow-list: " + *error;
      return false;
    }
    // Keys are added to what the set already holds, and a key found twice counts once. After a
    // later failure the keys added so far stay in it, so a caller must not use the set on a false
    // answer.
    for (const std::string& key : PublicKeys(text)) {
      if (!IsZ85Key(key)) {
        *error = file + ": a public key is not 40 characters of Z85";
        return false;
      }
      keys->insert(key);
    }
  }
  // Only the total counts: a file without a public key is passed over as long as another supplies
  // one. The test tells something about path only if the caller's set was empty at the start.
  if (keys->empty()) {
    *error = "the allow-list " + path + " holds no public key";
    return false;
  }
  return true;
}

bool WriteKeyPair(const std::string& base, std::vector<std::string>* written,
                  std::string* error) {
  char public_key[kCurveKeyTextLength + 1] = {};
  char secret_key[kCurveKeyTextLength + 1] = {};
  if (zmq_curve_keypair(public_key, secret_key) != 0) {
    *error = std::string("cannot make a key pair: ") +
             zmq_strerror(zmq_errno());
    return false;
  }
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&now, &utc) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
  }
  const std::string head = std::string("#   Made ") + when +
                           " by commagent-service keygen\n";
  const std::string public_text =
      head +
      "#   CURVE public certificate: give it to the other side of the\n"
      "#   transport (a service's to its hosts, a host's to the service's\n"
      "#   allow-list).\n\nmetadata\ncurve\n    public-key = \"" +
      public_key + "\"\n";
  const std::string secret_text =
      head +
      "#   CURVE secret certificate: keep it readable by its owner only and\n"
      "#   never copy it to another machine.\n\nmetadata\ncurve\n"
      "    public-key = \"" +
      public_key + "\"\n    secret-key = \"" + secret_key + "\"\n";
  const std::string public_path = base + ".key";
  const std::string secret_path = base + ".key_secret";
  // The keys' directory, made 0700 when missing (one level).
  const size_t slash = base.rfind('/');
  struct stat st {};
  // With base keys/host the directory is keys; a plain host has no slash and /host lies in the
  // root, so neither needs one made. Only ENOENT from stat leads on to mkdir, which fails in turn
  // when a parent is missing too.
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = base.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0 &&
        (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0)) {
      *error = Errno("cannot make the directory " + dir);
      return false;
    }
  }
  // Refuse before writing either, so a failure leaves no half pair behind.
  for (const std::string& p : {public_path, secret_path}) {
    // lstat does not follow links, so a dangling link counts as existing too. A file that appears
    // after this test still stops the write, through O_EXCL in WriteNewFile.
    if (::lstat(p.c_str(), &st) == 0) {
      *error = p + " exists; not replacing it";
      return false;
    }
  }
  if (!WriteNewFile(secret_path, secret_text, 0600, error)) return false;
  if (!WriteNewFile(public_path, public_text, 0644, error)) {
    ::unlink(secret_path.c_str());
    return false;
  }
  written->push_back(public_path);
  written->push_back(secret_path);
  return true;
}

// The context has to be the one whose server sockets are to be judged, because an inproc endpoint
// is seen only inside its own context.
ZapHandler::ZapHandler(zmq::context_t* context, std::set<std::string> admitted)
    : admitted_(std::move(admitted)),
      socket_(*context, zmq::socket_type::rep) {
  socket_.set(zmq::sockopt::linger, 0);
}

ZapHandler::~ZapHandler() {
  // The thread polls wake_fd_, so it has to be joined before the descriptor is closed.
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ZapHandler::Start(std::string* error) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *error = Errno("eventfd");
    return false;
  }
  try {
    // libzmq sends its authentication requests to this fixed endpoint. The bind comes before the
    // thread starts, so Run never polls an unbound socket and a failed bind is reported to the
    // caller.
    socket_.bind("inproc://zeromq.zap.01");
  } catch (const zmq::error_t& e) {
    *error = std::string("cannot start the ZAP handler: ") + e.what();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ZapHandler::Stop() {
  // Only the first call does the work; a later one returns at once, even while the first is still
  // joining. Stop must not run on the handler's own thread, which would then be joining itself.
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // Run waits without a timeout, so the flag alone would not wake it. The flag is set before
    // this write, so the woken thread finds it set and leaves.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  socket_.close();
}

void ZapHandler::Run() {
  zmq_pollitem_t items[2] = {
      {socket_.handle(), 0, ZMQ_POLLIN, 0},
      {nullptr, wake_fd_, ZMQ_POLLIN, 0},
  };
  while (!stopping_.load()) {
    if (zmq_poll(items, 2, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      return;
    }
    if (items[0].revents & ZMQ_POLLIN) Answer();
  }
}

void ZapHandler::Answer() {
  // Request: version, request id, domain, address, routing id, mechanism,
  // then the mechanism's credentials (CURVE: the client's 32-byte key).
  std::vector<zmq::message_t> parts;
  for (;;) {
    zmq::message_t part;
    if (zmq_msg_recv(part.handle(), socket_.handle(), ZMQ_DONTWAIT) < 0) {
      if (parts.empty()) return;
      break;
    }
    const bool more = part.more();
    parts.push_back(std::move(part));
    if (!more || parts.size() > 16) break;
  }
  const std::string request_id =
      parts.size() > 1 ? parts[1].to_string() : std::string();
  bool ok = false;
  char z85[kCurveKeyTextLength + 1] = {};
  // Six fixed parts and one credential make 7. A request of another shape, such as one for a
  // mechanism without credentials, leaves ok false and is still answered, since a REP socket must
  // send before it can receive again.
  if (parts.size() == 7 && parts[0].to_string_view() == "1.0" &&
      parts[5].to_string_view() == "CURVE" &&
      parts[6].size() == kCurveKeyBytes) {
    // The set holds keys as Z85 text, so the 32 raw bytes are encoded to 40 characters before the
    // lookup.
    if (zmq_z85_encode(z85, static_cast<const uint8_t*>(parts[6].data()),
                       kCurveKeyBytes) != nullptr) {
      ok = admitted_.count(z85) > 0;
    }
  }
  if (ok) {
    admitted_count_.fetch_add(1);
  } else {
    refused_count_.fetch_add(1);
    // The callback runs on the handler's thread before the reply goes out, so a slow one holds up
    // this connection and those waiting behind it, and it must not call Stop.
    if (on_refused_) {
      on_refused_(parts.size() > 3 ? parts[3].to_string() : std::string());
    }
  }
  // Reply: version, request id, status code, status text, user id,
  // metadata. The user id is the client's key: libzmq hands it with every
  // message of the connection (the "User-Id" property), so the service
  // charges one budget per key.
  const std::string fields[6] = {"1.0",
                                 request_id,
                                 ok ? "200" : "400",
                                 ok ? "OK" : "key not admitted",
                                 ok ? std::string(z85) : std::string(),
                                 ""};
  // The five parts before the last carry ZMQ_SNDMORE, so all six travel as one message. The
  // request id goes back unchanged, which ties the answer to its request.
  for (int i = 0; i < 6; ++i) {
    zmq::message_t part(fields[i].data(), fields[i].size());
    if (zmq_msg_send(part.handle(), socket_.handle(),
                     i < 5 ? ZMQ_SNDMORE : 0) < 0) {
      return;
    }
  }
}

}  // namespace kvxhost
