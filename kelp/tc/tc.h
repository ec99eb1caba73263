#ifndef KELP_TC_TC_H
#define KELP_TC_TC_H

/* Berkeley socket calls for hosts, linked directly. Each wrapper calls the socket call of the
   same name with its own arguments and returns its result unchanged; lengths pass through a
   local socklen_t, and a negative length is refused as an invalid argument without calling
   anything. Sending never raises SIGPIPE: a closed peer is an error return.

   Errors are given in the numbering of the socket library the system was first written for:
   tc_errno is the error of the most recent failing tc_ call, an errno whose counterpart has a
   text in tc_wsa_strerror's table as that code (ECONNREFUSED 10061, ...), a resolver failure
   of tc_gethostbyname or tc_gethostbyaddr as 11001 to 11004, any other errno unchanged. A
   NULL name or address is refused as an invalid argument (10022). */

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "kelp/zr_export.h"

/* Bytes of the host-name buffer, the terminator included. */
#define TC_HOSTNAME_SIZE 1025

ZR_BEGIN_C

/* 0: nothing needs starting. */
ZR_EXPORT int tc_init(void);
ZR_EXPORT int tc_socket(int family, int type, int protocol);
ZR_EXPORT int tc_bind(int socket, const struct sockaddr* address, int length);
ZR_EXPORT int tc_listen(int socket, int backlog);
ZR_EXPORT int tc_accept(int socket, struct sockaddr* address, int* length);
ZR_EXPORT int tc_connect(int socket, const void* address, int length);
ZR_EXPORT int tc_send(int socket, const char* data, int length, int flags);
ZR_EXPORT int tc_recv(int socket, char* buffer, int length, int flags);
ZR_EXPORT int tc_shutdown(int socket, int how);
ZR_EXPORT int tc_close(int socket);
ZR_EXPORT int tc_select(int n, fd_set* read, fd_set* write, fd_set* except,
                        struct timeval* timeout);
ZR_EXPORT int tc_setsockopt(int socket, int level, int option, const void* value, int length);
ZR_EXPORT int tc_getsockname(int socket, struct sockaddr* address, int* length);
ZR_EXPORT struct hostent* tc_gethostbyname(const char* name);
ZR_EXPORT struct hostent* tc_gethostbyaddr(const char* address, int length, int type);
ZR_EXPORT struct servent* tc_getservbyname(const char* name, const char* protocol);
ZR_EXPORT char* tc_inet_ntoa(struct in_addr address);
ZR_EXPORT uint32_t tc_htonl(uint32_t value);
ZR_EXPORT uint32_t tc_ntohl(uint32_t value);
ZR_EXPORT uint16_t tc_htons(uint16_t value);
ZR_EXPORT uint16_t tc_ntohs(uint16_t value);

/* The host name in a module buffer, asked once; empty when it cannot be had. */
ZR_EXPORT const char* tc_gethostname(void);
ZR_EXPORT int tc_errno(void);
/* tc_wsa_strerror(tc_errno()). */
ZR_EXPORT const char* tc_errtxt(void);
/* The text of a code of the table, else the C library's text of that number. */
ZR_EXPORT const char* tc_wsa_strerror(int code);
/* perror(prefix). */
ZR_EXPORT void tc_nerr(const char* prefix);
/* 5. */
ZR_EXPORT int tc_vendor(void);

/* Inside the library only: the error numbering of tc_errno. */
int tc__code_of_errno(int error);
int tc__code_of_h_errno(int error);
/* The table of tc_wsa_strerror: *count rows of a code and its text. */
typedef struct tc__text_s {
  int code;
  const char* text;
} tc__text_s;
const tc__text_s* tc__ask_texts(int* count);

ZR_END_C

#endif
