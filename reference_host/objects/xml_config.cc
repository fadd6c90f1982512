/*
 * Reads XML text from a regular file or a string, parses it in place and serves lookups through
 * views cached per element. Both loads end in Parse, which keeps an untouched copy of the text so
 * that errors and nodes can be traced to a line. Lookups start at Root and go down through Child,
 * each step passing ViewOf. Only the view cache is under the mutex, so a load must not overlap
 * with lookups.
 */
#include "objects/xml_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvxhost {

// fetch_add answers the count before the addition, so the first call returns 1. The count does not
// decide how long the view lives.
int32_t XmlConfigNode::AddRef() { return add_refs_.fetch_add(1) + 1; }

ConfigObject* XmlConfigNode::GetChild(const char* name) { return Child(name); }

// A missing child comes back from the parser as an empty node, which tests false; it gets no view
// and leaves no entry in the cache.
XmlConfigNode* XmlConfigNode::Child(const char* name) {
  if (name == nullptr) return nullptr;
  pugi::xml_node child = node_.child(name);
  return child ? document_->ViewOf(child) : nullptr;
}

const char* XmlConfigNode::GetAttrValue(const char* name) {
  if (name == nullptr) return nullptr;
  pugi::xml_attribute attr = node_.attribute(name);
  // The text lives in the parsed document, which outlives every view.
  return attr ? attr.value() : nullptr;
}

bool XmlConfig::LoadFile(const std::string& path, std::string* error) {
  // Opened without blocking and checked before any read: opening a FIFO
  // for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT ? std::string("cannot open the file")
                             : std::string("cannot open the file: ") +
                                   std::strerror(errno);
    return false;
  }
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the very one read
  // below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const char* kind = S_ISDIR(info.st_mode)    ? "a directory"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                       : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
                           ? "a device"
                           : "not a regular file";
    ::close(fd);
    *error = std::string("is ") + kind +
             ", not a regular file: give the path of an XML file";
    return false;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal before it got any data is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    // The message is built before the close, which may change errno.
    if (n < 0) {
      *error = std::string("cannot read the file: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(std::move(text), error);
}

bool XmlConfig::LoadString(const std::string& text, std::string* error) {
  return Parse(text, error);
}

namespace {

// The offset of the first character reference to 0 (&#0;, &#x00;, ...) in
// `text`, or npos. The parser turns one into a zero byte, which would end
// the value it sits in there, silently (service="e&#0;x" would read "e").
size_t ZeroReference(const std::string& text) {
  for (size_t at = text.find("&#"); at != std::string::npos;
       at = text.find("&#", at + 2)) {
    // For "&#x00;" at offset 0, i passes the x to 3, digits is 3, the zeros end at 5 and the ';'
    // there makes it a match. "&#10;" has no leading zero and "&#x0A;" stops at the A, so neither
    // matches.
    size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i > digits && i < text.size() && text[i] == ';') return at;
  }
  return std::string::npos;
}

}  // namespace

bool XmlConfig::Parse(std::string text, std::string* error) {
  {
    MutexLock guard(&mutex_);
    // Ends every view of an earlier load, since each wraps a node of the tree about to be
    // replaced; pointers to them must not be used after this.
    views_.clear();
  }
  const size_t zero = ZeroReference(text);
  // Set before the check's result is reported, because LineAtOffset counts the line breaks in
  // text_.
  text_ = std::move(text);
  if (zero != std::string::npos) {
    *error = "a character reference to 0 at line " +
             std::to_string(LineAtOffset(static_cast<ptrdiff_t>(zero))) +
             " (offset " + std::to_string(zero) +
             "): no value may hold a zero byte";
    return false;
  }
  // Parsing in place overwrites its buffer with decoded values and terminators, so it works on a
  // copy. The names and values of document_ point into buffer_, which must therefore stay
  // unchanged while they are in use.
  buffer_ = text_;
  const pugi::xml_parse_result result = document_.load_buffer_inplace(
      buffer_.data(), buffer_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (result) return true;
  *error = std::string("not well-formed XML at line ") +
           std::to_string(LineAtOffset(result.offset)) + " (offset " +
           std::to_string(result.offset) + "): " + result.description();
  return false;
}

int XmlConfig::LineAtOffset(ptrdiff_t offset) const {
  if (offset < 0 || static_cast<size_t>(offset) > text_.size()) return 0;
  int line = 1;
  for (ptrdiff_t i = 0; i < offset; ++i) {
    if (text_[static_cast<size_t>(i)] == '\n') ++line;
  }
  return line;
}

int XmlConfig::LineOf(pugi::xml_node node) const {
  return node ? LineAtOffset(node.offset_debug()) : 0;
}

int XmlConfig::LineOf(pugi::xml_attribute attr) const {
  if (!attr) return 0;
  // In-place parsing leaves the name where it was in the text.
  const char* name = attr.name();
  const char* begin = buffer_.data();
  // A name stored outside the buffer has no place in the text, so its line is unknown.
  if (name < begin || name >= begin + buffer_.size()) return 0;
  return LineAtOffset(name - begin);
}

XmlConfigNode* XmlConfig::Root() {
  pugi::xml_node root = document_.document_element();
  return root ? ViewOf(root) : nullptr;
}

XmlConfigNode* XmlConfig::ViewOf(pugi::xml_node node) {
  MutexLock guard(&mutex_);
  // The parser's internal pointer is the same for every handle to one element, so they all share
  // one slot. Lookup and creation happen under one lock, so two threads asking at once get the
  // same view.
  std::unique_ptr<XmlConfigNode>& view = views_[node.internal_object()];
  if (!view) view = std::make_unique<XmlConfigNode>(this, node);
  return view.get();
}

}  // namespace kvxhost
