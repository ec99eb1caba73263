/*
 * Runs the socket wrappers over real loopback connections and compares their answers with Python,
 * getent and uname, then checks the error numbering against fixed tables. The connection tests
 * share a few helpers: one binds a socket to a port the system picks, one builds the address to
 * reach it, and two bound the waiting so that a silent peer fails a test instead of hanging it. A
 * test that needs an external program returns early when that program is not there. Checks of
 * tc_errno depend on call order, because it holds the latest failure and successes do not clear
 * it.
 */
#include "kelp/tc/tc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "testkit/files.h"

namespace {

using testkit::have;
using testkit::run_line;

// Takes the port in host order and converts it here, so the number from bound_socket goes in as it
// is. Port 0 makes bind pick a free port.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = tc_htons(port);
  a.sin_addr.s_addr = tc_htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1 on a free port; *port receives the port.
int bound_socket(uint16_t* port) {
  const int s = tc_socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(s, 0);
  const int on = 1;
  // The option counts only at bind time, so it is set before tc_bind.
  EXPECT_EQ(0, tc_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in a = loopback(0);
  EXPECT_EQ(0, tc_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  sockaddr_in got{};
  int length = sizeof got;
  // The port exists only after bind, and asking for the socket's own name is how it is learned.
  // length goes in as the capacity of got and comes back as the size written, which the next check
  // compares.
  EXPECT_EQ(0, tc_getsockname(s, reinterpret_cast<sockaddr*>(&got), &length));
  EXPECT_EQ(int(sizeof got), length);
  *port = tc_ntohs(got.sin_port);
  EXPECT_NE(0, *port);
  return s;
}

// Waits up to 10 s for s to become readable.
bool readable(int s) {
  // select overwrites the set, and on Linux the timeout too, so both are built afresh for each
  // call.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval timeout{10, 0};
  // The first argument of select is the highest descriptor plus one. The result counts ready
  // descriptors: 0 means the time ran out, which gives false here. A listener is readable when a
  // connection waits to be accepted, a connection when data or its end has arrived.
  return tc_select(s + 1, &set, nullptr, nullptr, &timeout) == 1 && FD_ISSET(s, &set);
}

// readable vouches only for the first byte. With MSG_WAITALL a recv could still block for the
// rest, so the socket itself gets a limit on each wait.
void no_longer_than_ten_seconds(int s) {
  const timeval limit{10, 0};
  EXPECT_EQ(0, tc_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
}

TEST(Tc, EchoWithAPythonPeer) {
  if (!have("/usr/bin/python3", "python3")) return;
  EXPECT_EQ(0, tc_init());
  // We listen, the peer connects, sends "ping" and prints what comes back.
  uint16_t port = 0;
  const int listener = bound_socket(&port);
  // Listening starts before the peer is launched, so its connect cannot be refused; the backlog
  // holds the connection until tc_accept.
  ASSERT_EQ(0, tc_listen(listener, 1));
  const std::string client =
      "/usr/bin/python3 -c \"import socket,sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
      "s.sendall(b'ping')\n"
      "data = b''\n"
      "while True:\n"
      "    chunk = s.recv(100)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "print(data.decode())\n\" " +
      std::to_string(port);
  FILE* peer = popen(client.c_str(), "r");
  ASSERT_NE(nullptr, peer);
  // Without this wait, a Python that fails to start would leave tc_accept blocked for good.
  ASSERT_TRUE(readable(listener));
  sockaddr_in from{};
  int length = sizeof from;
  const int conn = tc_accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(int(sizeof from), length);
  EXPECT_STREQ("127.0.0.1", tc_inet_ntoa(from.sin_addr));
  no_longer_than_ten_seconds(conn);
  char buf[16] = {};
  ASSERT_TRUE(readable(conn));
  // TCP may deliver the four bytes in pieces, so MSG_WAITALL collects them. buf is larger and
  // zeroed, which makes the received bytes a terminated string.
  EXPECT_EQ(4, tc_recv(conn, buf, 4, MSG_WAITALL));
  EXPECT_STREQ("ping", buf);
  EXPECT_EQ(4, tc_send(conn, "pong", 4, 0));
  // Closes only the sending direction. The peer reads until it gets an empty chunk, so without
  // this it would wait until its own timeout and never print.
  EXPECT_EQ(0, tc_shutdown(conn, SHUT_WR));
  char out[64] = {};
  const size_t n = fread(out, 1, sizeof out - 1, peer);
  // pclose returns the exit status of the command, so 0 also shows that Python ended without an
  // exception.
  EXPECT_EQ(0, pclose(peer));
  EXPECT_EQ("pong\n", std::string(out, n));
  EXPECT_EQ(0, tc_close(conn));
  EXPECT_EQ(0, tc_close(listener));

  // The peer listens and echoes; we connect.
  FILE* server = popen(
      "/usr/bin/python3 -c \"import socket,sys\n"
      "l = socket.socket()\n"
      "l.bind(('127.0.0.1', 0))\n"
      "l.listen(1)\n"
      "print(l.getsockname()[1]); sys.stdout.flush()\n"
      "l.settimeout(10)\n"
      "c, _ = l.accept()\n"
      "c.settimeout(10)\n"
      "c.sendall(c.recv(100).upper())\n"
      "c.close()\n\"",
      "r");
  ASSERT_NE(nullptr, server);
  char line[32] = {};
  // The server prints its port only after listen, so receiving this line also means that
  // connecting can succeed.
  ASSERT_NE(nullptr, fgets(line, sizeof line, server));
  const int s = tc_socket(AF_INET, SOCK_STREAM, 0);
  no_longer_than_ten_seconds(s);
  sockaddr_in to = loopback(uint16_t(std::stoi(line)));
  ASSERT_EQ(0, tc_connect(s, &to, sizeof to));
  EXPECT_EQ(5, tc_send(s, "hello", 5, 0));
  ASSERT_TRUE(readable(s));
  char echo[8] = {};
  EXPECT_EQ(5, tc_recv(s, echo, 5, MSG_WAITALL));
  EXPECT_STREQ("HELLO", echo);
  // A recv result of 0 is the orderly end of the stream, not an error.
  EXPECT_EQ(0, tc_recv(s, echo, 5, 0)) << "the peer closed";
  EXPECT_EQ(0, tc_shutdown(s, SHUT_RDWR));
  EXPECT_EQ(0, tc_close(s));
  EXPECT_EQ(0, pclose(server));
}

TEST(Tc, ByteOrderAgreesWithPython) {
  if (!have("/usr/bin/python3", "python3")) return;
  const std::string expected = run_line(
      "/usr/bin/python3 -c \"import socket\n"
      "print(socket.htonl(0x12345678), socket.ntohl(0x80000001), socket.htons(0x1234), "
      "socket.ntohs(0xFF01))\"");
  std::ostringstream ours;
  // On a little-endian machine 0x12345678 becomes 0x78563412, printed as 2018915346, and 0x1234
  // becomes 0x3412, printed as 13330. The inputs with the top bit set would show a result that was
  // wrongly treated as signed.
  ours << tc_htonl(0x12345678u) << " " << tc_ntohl(0x80000001u) << " " << tc_htons(0x1234) << " "
       << tc_ntohs(0xFF01);
  EXPECT_EQ(expected, ours.str());
}

TEST(Tc, HostNameIsTheMachinesAndAskedOnce) {
  if (!have("/usr/bin/uname", "coreutils")) return;
  const char* name = tc_gethostname();
  EXPECT_EQ(run_line("/usr/bin/uname -n"), name);
  // Both sides are char pointers, so this compares addresses: the second call must return the same
  // buffer.
  EXPECT_EQ(name, tc_gethostname());
}

TEST(Tc, LocalhostAgreesWithGetent) {
  if (!have("/usr/bin/getent", "libc-bin")) return;
  std::string line = run_line("/usr/bin/getent hosts localhost");
  // A machine that lists ::1 first: the IPv4 addresses come from the IPv4 lookup.
  if (line.find(':') != std::string::npos) line = run_line("/usr/bin/getent ahostsv4 localhost");
  std::istringstream fields(line);
  std::string address;
  fields >> address;
  hostent* h = tc_gethostbyname("localhost");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(AF_INET, h->h_addrtype);
  ASSERT_NE(nullptr, h->h_addr_list[0]);
  in_addr first;
  // The list entry is a plain char pointer, so its bytes are copied rather than read through a
  // cast. The copy also outlives the next lookup, which may reuse the resolver's static storage.
  std::memcpy(&first, h->h_addr_list[0], sizeof first);
  EXPECT_EQ(address, tc_inet_ntoa(first));
  hostent* back = tc_gethostbyaddr(reinterpret_cast<const char*>(&first), sizeof first, AF_INET);
  ASSERT_NE(nullptr, back);
  EXPECT_NE(nullptr, back->h_name);
}

TEST(Tc, ServiceLookup) {
  servent* none = tc_getservbyname("no-such-service-anywhere", "tcp");
  EXPECT_EQ(nullptr, none);
  // A service that is not found reports the same code as a name without a matching record.
  EXPECT_EQ(11004, tc_errno());
}

// Every row of the table: codes ascending (so unique) among the socket library's error codes
// and the resolver's, texts of their own, and the lookup giving each row's text.
TEST(Tc, EveryRowOfTheTextTable) {
  int count = 0;
  const tc__text_s* texts = tc__ask_texts(&count);
  EXPECT_EQ(50, count);
  std::set<std::string> seen;
  // One below the lowest code allowed, so the strict comparison holds for the first row too.
  int previous = 10000;
  for (int i = 0; i < count; ++i) {
    const tc__text_s& t = texts[i];
    EXPECT_GT(t.code, previous);
    previous = t.code;
    EXPECT_TRUE((t.code > 10000 && t.code <= 10101) || (t.code >= 11001 && t.code <= 11004))
        << t.code;
    ASSERT_NE(nullptr, t.text) << t.code;
    EXPECT_NE('\0', t.text[0]) << t.code;
    EXPECT_TRUE(seen.insert(t.text).second) << t.code << " repeats " << t.text;
    // A pointer comparison: the lookup has to return the table's own string, not an equal copy.
    EXPECT_EQ(t.text, tc_wsa_strerror(t.code)) << t.code;
  }
  // What the error numbering gives for a system error either has a row or is that number.
  for (int error = 1; error < 134; ++error) {
    // An error that maps to another number must have a row, or its text would be missing.
    // ECONNREFUSED, for example, becomes 10061, so a row 10061 is required.
    const int code = tc__code_of_errno(error);
    if (code == error) continue;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || texts[i].code == code;
    EXPECT_TRUE(found) << error << " gives " << code;
  }
}

// Rows whose texts users know word for word, spelling included.
TEST(Tc, KnownTexts) {
  const struct {
    int code;
    const char* text;
  } texts[] = {
      {10004, "Winsock call interrupted."},
      {10041, "Bad protocall in call to Winsock."},
      {10053, "Connection was apported in call to Winsock."},
      {10061, "Connection refused"},
      {10093, "Winsock library has not been initalized before use."},
      {11004, "No data record of requested type."},
  };
  for (const auto& t : texts) EXPECT_STREQ(t.text, tc_wsa_strerror(t.code)) << t.code;
}

TEST(Tc, OtherCodesGiveTheCLibraryText) {
  if (!have("/usr/bin/python3", "python3")) return;
  // 2 and 97 are system error numbers. 10047 lies inside the range of the table but has no row,
  // and 12345 lies beyond it.
  for (int code : {2, 97, 10047, 12345}) {
    const std::string expected = run_line("/usr/bin/python3 -c \"import os; print(os.strerror(" +
                                          std::to_string(code) + "))\"");
    EXPECT_EQ(expected, tc_wsa_strerror(code)) << code;
  }
}

TEST(Tc, RefusedConnectionIs10061) {
  uint16_t port = 0;
  // Holding the port bound keeps another process from taking it and answering.
  const int unused = bound_socket(&port);  // bound, never listening: nobody answers
  const int s = tc_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(port);
  EXPECT_EQ(-1, tc_connect(s, &to, sizeof to));
  EXPECT_EQ(10061, tc_errno());
  EXPECT_STREQ("Connection refused", tc_errtxt());
  // A later success leaves the last failure in place.
  EXPECT_EQ(0, tc_close(s));
  EXPECT_EQ(10061, tc_errno());
  // The descriptor is already closed, so this fails with EBADF, which is 10009.
  EXPECT_EQ(-1, tc_close(s));
  EXPECT_EQ(10009, tc_errno());
  tc_close(unused);
}

TEST(Tc, ErrorNumbersMapByName) {
  const struct {
    int error, code;
  } errors[] = {
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {EALREADY, 10037},
      {ENOTSOCK, 10038},
      {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},
      {EPROTOTYPE, 10041},
      {ENOPROTOOPT, 10042},
      {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044},
      {EOPNOTSUPP, 10045},
      {EPFNOSUPPORT, 10046},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ENETRESET, 10052},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {ESHUTDOWN, 10058},
      {ETOOMANYREFS, 10059},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {ELOOP, 10062},
      {ENAMETOOLONG, 10063},
      {EHOSTDOWN, 10064},
      {EHOSTUNREACH, 10065},
      {ENOTEMPTY, 10066},
      {EUSERS, 10068},
      {EDQUOT, 10069},
      {ESTALE, 10070},
      {EREMOTE, 10071},
      // No counterpart in the table: unchanged.
      {ENOENT, ENOENT},
      {EAFNOSUPPORT, EAFNOSUPPORT},
      {EPIPE, EPIPE},
      {0, 0},
  };
  for (const auto& e : errors) EXPECT_EQ(e.code, tc__code_of_errno(e.error)) << e.error;
  const struct {
    int error, code;
  } resolver[] = {{HOST_NOT_FOUND, 11001},
                  {TRY_AGAIN, 11002},
                  {NO_RECOVERY, 11003},
                  {NO_DATA, 11004},
                  {0, 0},
                  {-1, -1}};
  // The resolver's codes overlap the errno numbers (HOST_NOT_FOUND is 1, as EPERM is), which is
  // why they need a mapping of their own.
  for (const auto& e : resolver) EXPECT_EQ(e.code, tc__code_of_h_errno(e.error)) << e.error;
}

TEST(Tc, NegativeLengthsAreRefused) {
  uint16_t port = 0;
  const int s = bound_socket(&port);
  char buf[4];
  sockaddr_in a = loopback(port);
  int length = -1;
  const struct {
    const char* what;
    int result;
  } calls[] = {
      {"send", tc_send(s, buf, -1, 0)},
      {"recv", tc_recv(s, buf, -5, 0)},
      {"bind", tc_bind(s, reinterpret_cast<sockaddr*>(&a), -1)},
      {"connect", tc_connect(s, &a, -16)},
      {"setsockopt", tc_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, buf, -4)},
      {"getsockname", tc_getsockname(s, reinterpret_cast<sockaddr*>(&a), &length)},
      {"accept", tc_accept(s, reinterpret_cast<sockaddr*>(&a), &length)},
  };
  for (const auto& c : calls) EXPECT_EQ(-1, c.result) << c.what;
  EXPECT_EQ(10022, tc_errno());
  EXPECT_EQ(nullptr, tc_gethostbyaddr(buf, -1, AF_INET));
  tc_close(s);
}

TEST(Tc, NullNamesAreRefused) {
  const struct {
    // The results are kept as const void pointers so that hostent and servent lookups fit in one
    // table.
    const char* what;
    const void* result;
  } calls[] = {
      {"gethostbyname", tc_gethostbyname(nullptr)},
      {"gethostbyaddr", tc_gethostbyaddr(nullptr, 4, AF_INET)},
      {"getservbyname", tc_getservbyname(nullptr, "tcp")},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(nullptr, c.result) << c.what;
  }
  EXPECT_EQ(10022, tc_errno());
}

// Writing to a connection whose peer has gone is an error, not the end of the process.
TEST(Tc, SendToAClosedPeerFailsQuietly) {
  uint16_t port = 0;
  const int listener = bound_socket(&port);
  ASSERT_EQ(0, tc_listen(listener, 1));
  const int c = tc_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = loopback(port);
  ASSERT_EQ(0, tc_connect(c, &to, sizeof to));
  const int a = tc_accept(listener, nullptr, nullptr);
  ASSERT_GE(a, 0);
  tc_close(a);
  int result = 0;
  // The first send after the peer has closed usually succeeds, since the bytes only enter the
  // kernel's buffer. The peer's reset then makes a later send fail, so the loop keeps trying.
  for (int i = 0; i < 100 && result >= 0; ++i) result = tc_send(c, "data", 4, 0);
  EXPECT_EQ(-1, result);
  // EPIPE has no counterpart and stays as it is, while ECONNRESET arrives as 10054; either may
  // come first.
  EXPECT_TRUE(tc_errno() == EPIPE || tc_errno() == 10054) << tc_errno();
  tc_close(c);
  tc_close(listener);
}

TEST(Tc, NerrWritesLikePerror) {
  testing::internal::CaptureStderr();
  // tc_nerr reads the C library's errno, not tc_errno, so errno is set directly just before the
  // call.
  errno = ECONNREFUSED;
  tc_nerr("tc");
  EXPECT_EQ(std::string("tc: ") + std::strerror(ECONNREFUSED) + "\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(5, tc_vendor());
}

}  // namespace
