// Reading a file that the configuration or the command line names: a key,
// a certificate, an allow-list entry, a credentials file.
//
// Such a path is outside input. It may name a FIFO (an open for reading
// blocks until a writer comes), a device (/dev/zero never ends) or a file
// far larger than any key. ReadConfigFile therefore opens without blocking,
// requires a regular file by fstat of the descriptor it reads (not by a
// stat of the path, which another process could swap in between), and reads
// at most max_bytes + 1 bytes, refusing the file when that last byte comes.
// Every refusal is a line for the user naming the path and why.
//
// The mode is handed back rather than judged here, so that a caller can
// first say what the file holds (a public certificate given where a secret
// one belongs) and only then complain that a secret one is readable by
// others (OwnerOnlyProblem).
#ifndef KVX_REFHOST_TRANSPORT_CONFIG_FILE_H_
#define KVX_REFHOST_TRANSPORT_CONFIG_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kvxhost {

// Reads the regular file at `path` whole into *text, when it holds at most
// `max_bytes` bytes; *mode gets its permission bits (st_mode & 07777) and
// may be null. On refusal returns false with the line in *error.
bool ReadConfigFile(const std::string& path, size_t max_bytes,
                    std::string* text, mode_t* mode, std::string* error);

// Empty when `mode` lets only the owner read or write; otherwise the line
// "PATH holds WHAT but has mode 0644: make it readable by its owner only
// (chmod 600)".
std::string OwnerOnlyProblem(const std::string& path, mode_t mode,
                             const std::string& what);

}  // namespace kvxhost

#endif  // KVX_REFHOST_TRANSPORT_CONFIG_FILE_H_
