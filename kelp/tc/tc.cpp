/*
 * Wraps the POSIX socket and name-lookup calls behind an interface that takes int lengths and
 * reports errors by Winsock number. A failing call's errno or h_errno is translated and kept in
 * last_error, which tc_errno returns and tc_errtxt turns into text. That variable is shared by the
 * whole process and a successful call leaves it unchanged, so it is meaningful only after a call
 * has reported failure. Negative lengths are refused before they reach the system.
 */
#include "kelp/tc/tc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The texts are keyed by Winsock number: the 10000 range for socket errors, 11001 to 11004 for
// name lookups. Some codes, such as 10067, have no partner in kErrnoCodes and are found only when
// asked for by number.
const tc__text_s kTexts[] = {
    {10004, "Winsock call interrupted."},
    {10009, "Bad file in call to Winsock."},
    {10013, "Bad access in call to Winsock."},
    {10014, "Bad argument in call to Winsock."},
    {10022, "Invalid call to Winsock."},
    {10024, "Out of file descriptors in call to Winsock."},
    {10035, "Winsock call would block."},
    {10036, "Blocking call to Winsock in progress."},
    {10037, "Winsock call already?"},
    {10038, "Descriptor is not a socket."},
    {10039, "Need destination address in call to Winsock."},
    {10040, "Bad message size in call to Winsock."},
    {10041, "Bad protocall in call to Winsock."},
    {10042, "No such protocall option in call to Winsock."},
    {10043, "Protocol is unsupported in call to Winsock."},
    {10044, "Socket is unsupported by Winsock."},
    {10045, "Operation not supported in call to Winsock."},
    {10046, "Address family not supported this protocol in Winsock."},
    {10048, "Address already in use in call to Winsock."},
    {10049, "Address not available in call to Winsock."},
    {10050, "Network subsystem has failed in call to Winsock."},
    {10051, "Network is unreachable in call to Winsock."},
    {10052, "Network has been reset in call to Winsock."},
    {10053, "Connection was apported in call to Winsock."},
    {10054, "Connection was reset in call to Winsock."},
    {10055, "No buffer space is available in call to Winsock."},
    {10056, "Socket is already connected in call to Winsock."},
    {10057, "Socket is not connected in call to Winsock."},
    {10058, "Socket has been shut down in call to Winsock."},
    {10059, "Too many references in call to Winsock."},
    {10060, "Timed out in call to Winsock."},
    {10061, "Connection refused"},
    {10062, "Loop in call to Winsock."},
    {10063, "Name too long in call to Winsock."},
    {10064, "Host is down in call to Winsock."},
    {10065, "Host is unreachable in call to Winsock."},
    {10066, "Not empty in call to Winsock."},
    {10067, "Proclim? in call to Winsock."},
    {10068, "Users? in call to Winsock."},
    {10069, "Bad quote? in call to Winsock."},
    {10070, "Something is stale in call to Winsock."},
    {10071, "Remote error in call to Winsock."},
    {10091, "Winsock library is not yet ready for use."},
    {10092, "Winsock version not supported."},
    {10093, "Winsock library has not been initalized before use."},
    {10101, "Disconnected in call to Winsock."},
    {11001, "Host not found."},
    {11002, "Host not found, try again."},
    {11003, "Unrecoverable error in call to nameserver."},
    {11004, "No data record of requested type."},
};

// The errno of the same name as each code of the table that has one.
const int kErrnoCodes[][2] = {
    {EINTR, 10004},      {EBADF, 10009},        {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},     {EMFILE, 10024},       {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},   {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041}, {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046}, {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},   {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054}, {ENOBUFS, 10055},      {EISCONN, 10056},         {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},  {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061},
    {ELOOP, 10062},      {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},  {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},
    {EREMOTE, 10071},
};

// Stands in for a failed service lookup, which has no error code of its own to translate.
constexpr int kNoData = 11004;

int last_error = 0;
// Keeps the name after the first successful query. An empty string means it has not been obtained
// yet.
char host_name[TC_HOSTNAME_SIZE];

/* Records errno when a call failed and hands its result on. */
template <class T>
T checked(T result, bool failed) {
  // errno must be read before another library call can change it, so wrappers come here directly
  // after the system call. The result passes through unchanged.
  if (failed) last_error = tc__code_of_errno(errno);
  return result;
}

// Makes a refused argument look like a failed system call: errno is EINVAL, last_error is 10022
// and the result is -1. The length checks matter because a negative int turned into socklen_t or
// size_t becomes a huge size.
int refuse_argument() {
  errno = EINVAL;
  last_error = tc__code_of_errno(EINVAL);
  return -1;
}

}  // namespace

// ECONNREFUSED becomes 10061, for example. An errno without an entry, such as EPIPE, is returned
// as it is; tc_wsa_strerror then finds no text of its own for it and asks strerror.
int tc__code_of_errno(int error) {
  for (const auto& pair : kErrnoCodes)
    if (pair[0] == error) return pair[1];
  return error;
}

// h_errno has its own small numbers that overlap errno's, so a value must go through the converter
// that matches its source. HOST_NOT_FOUND is 1, which as an errno would be EPERM.
int tc__code_of_h_errno(int error) {
  switch (error) {
    case HOST_NOT_FOUND:
      return 11001;
    case TRY_AGAIN:
      return 11002;
    case NO_RECOVERY:
      return 11003;
    case NO_DATA:
      return 11004;
    default:
      return error;
  }
}

// POSIX sockets need no library start-up, so this succeeds without doing anything.
int tc_init(void) { return 0; }

int tc_socket(int family, int type, int protocol) {
  const int r = socket(family, type, protocol);
  return checked(r, r < 0);
}

int tc_bind(int s, const struct sockaddr* address, int length) {
  if (length < 0) return refuse_argument();
  const int r = bind(s, address, socklen_t(length));
  return checked(r, r < 0);
}

int tc_listen(int s, int backlog) {
  const int r = listen(s, backlog);
  return checked(r, r < 0);
}

// A null length means the peer's address is not wanted. Otherwise length holds the buffer size on
// entry and the address size on success; a failed accept leaves it alone.
int tc_accept(int s, struct sockaddr* address, int* length) {
  if (length != nullptr && *length < 0) return refuse_argument();
  // The system call writes through a socklen_t pointer, so a local of that type is used instead of
  // casting the caller's int pointer.
  socklen_t n = length != nullptr ? socklen_t(*length) : 0;
  const int r = accept(s, address, length != nullptr ? &n : nullptr);
  if (r >= 0 && length != nullptr) *length = int(n);
  return checked(r, r < 0);
}

int tc_connect(int s, const void* address, int length) {
  if (length < 0) return refuse_argument();
  const int r = connect(s, static_cast<const struct sockaddr*>(address), socklen_t(length));
  return checked(r, r < 0);
}

// The result may be less than length, and the caller must then send the rest. A connection closed
// by the peer shows as -1 with EPIPE, which has no Winsock number in the table and is reported as
// the plain errno.
int tc_send(int s, const char* data, int length, int flags) {
  if (length < 0) return refuse_argument();
  // A host must not die of a peer that went away.
  const ssize_t r = send(s, data, size_t(length), flags | MSG_NOSIGNAL);
  return checked(int(r), r < 0);
}

// On a stream socket, 0 for a nonzero length means the peer has finished sending. It is not a
// failure, so last_error stays as it was.
int tc_recv(int s, char* buffer, int length, int flags) {
  if (length < 0) return refuse_argument();
  const ssize_t r = recv(s, buffer, size_t(length), flags);
  // The count cannot exceed length, which came in as an int, so the narrowing loses nothing.
  return checked(int(r), r < 0);
}

int tc_shutdown(int s, int how) {
  const int r = shutdown(s, how);
  return checked(r, r < 0);
}

int tc_close(int s) {
  const int r = close(s);
  return checked(r, r < 0);
}

// Here n must be the highest descriptor plus one; Winsock ignores that argument. The sets are
// overwritten with the ready descriptors, so they must be filled again before each call. A timeout
// returns 0 and is not an error.
int tc_select(int n, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout) {
  const int r = select(n, read, write, except, timeout);
  return checked(r, r < 0);
}

int tc_setsockopt(int s, int level, int option, const void* value, int length) {
  if (length < 0) return refuse_argument();
  const int r = setsockopt(s, level, option, value, socklen_t(length));
  return checked(r, r < 0);
}

// Unlike in tc_accept, length is required, since the address is the whole point of the call. It is
// updated only on success.
int tc_getsockname(int s, struct sockaddr* address, int* length) {
  if (length == nullptr || *length < 0) return refuse_argument();
  socklen_t n = socklen_t(*length);
  const int r = getsockname(s, address, &n);
  if (r == 0) *length = int(n);
  return checked(r, r < 0);
}

// The resolver reports through h_errno, not errno, hence the other converter. The result belongs
// to the C library and a later lookup may overwrite it, so callers copy what they need and do not
// free it.
struct hostent* tc_gethostbyname(const char* name) {
  if (name == nullptr) {
    refuse_argument();
    return nullptr;
  }
  struct hostent* r = gethostbyname(name);
  if (r == nullptr) last_error = tc__code_of_h_errno(h_errno);
  return r;
}

struct hostent* tc_gethostbyaddr(const char* address, int length, int type) {
  // A null address is refused only together with a positive length; null with length 0 goes on to
  // the library.
  if (length < 0 || (address == nullptr && length > 0)) {
    refuse_argument();
    return nullptr;
  }
  struct hostent* r = gethostbyaddr(address, socklen_t(length), type);
  if (r == nullptr) last_error = tc__code_of_h_errno(h_errno);
  return r;
}

// A null protocol is allowed and matches any protocol. The port in the result is in network byte
// order.
struct servent* tc_getservbyname(const char* name, const char* protocol) {
  if (name == nullptr) {
    refuse_argument();
    return nullptr;
  }
  struct servent* r = getservbyname(name, protocol);
  // The C library sets no error for an unknown service.
  if (r == nullptr) last_error = kNoData;
  return r;
}

// The text lies in a buffer of the C library that the next call overwrites, so two addresses in
// one print statement need a copy of the first.
char* tc_inet_ntoa(struct in_addr address) { return inet_ntoa(address); }
uint32_t tc_htonl(uint32_t value) { return htonl(value); }
uint32_t tc_ntohl(uint32_t value) { return ntohl(value); }
uint16_t tc_htons(uint16_t value) { return htons(value); }
uint16_t tc_ntohs(uint16_t value) { return ntohs(value); }

// Asks the system once and answers from the buffer afterwards, so a later change of the host name
// is not noticed. The result is never null; after a failure it is an empty string.
const char* tc_gethostname(void) {
  if (host_name[0] != '\0') return host_name;
  if (gethostname(host_name, TC_HOSTNAME_SIZE) != 0) {
    last_error = tc__code_of_errno(errno);
    // A failed call may leave part of a name behind. Clearing it keeps that part from being
    // returned and makes the next call ask again.
    host_name[0] = '\0';
  }
  // A name that fills the buffer comes back without its terminator.
  host_name[TC_HOSTNAME_SIZE - 1] = '\0';
  return host_name;
}

int tc_errno(void) { return last_error; }

// Before any failure last_error is 0, and the text is whatever strerror gives for 0.
const char* tc_errtxt(void) { return tc_wsa_strerror(tc_errno()); }

// Searches the Winsock texts first and falls back to strerror, which covers errno values that were
// passed on untranslated. The two ranges do not meet, as the table starts at 10004.
const char* tc_wsa_strerror(int code) {
  for (const tc__text_s& t : kTexts)
    if (t.code == code) return t.text;
  return std::strerror(code);
}

// The table has no end marker, so callers need the count to walk it. It is static and must not be
// freed.
const tc__text_s* tc__ask_texts(int* count) {
  *count = int(sizeof kTexts / sizeof kTexts[0]);
  return kTexts;
}

// Prints the text of the current errno, not of last_error, so it must be called before anything
// else changes errno. A lookup failure told through h_errno may not be reflected here.
void tc_nerr(const char* prefix) { std::perror(prefix); }

int tc_vendor(void) { return 5; }
