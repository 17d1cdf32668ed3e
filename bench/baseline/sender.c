/* The least a sender can do: connect to a listener's loopback port, write
 * one frame (4-byte big-endian length, then "__REPLY_TO__:<from>\n<body>\n")
 * and wait until the listener closes the connection, which is how a
 * listener says it took the frame. Linked statically, it is the baseline
 * for the whole process of `vell send`.
 *
 *   vell_bench_sender PORT FROM BODY      exit 0 on an orderly close, else 1
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* from = argv[2];
  const char* body = argv[3];
  static char frame[65536];
  const size_t from_length = strlen(from);
  const size_t body_length = strlen(body);
  const size_t text_length = 13 + from_length + 1 + body_length + 1;
  if (4 + text_length > sizeof frame) return 2;
  frame[0] = (char)(text_length >> 24);
  frame[1] = (char)(text_length >> 16);
  frame[2] = (char)(text_length >> 8);
  frame[3] = (char)text_length;
  char* at = frame + 4;
  memcpy(at, "__REPLY_TO__:", 13);
  at += 13;
  memcpy(at, from, from_length);
  at += from_length;
  *at++ = '\n';
  memcpy(at, body, body_length);
  at += body_length;
  *at++ = '\n';

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  for (const char* next = frame; next < at;) {
    const ssize_t written = write(fd, next, (size_t)(at - next));
    if (written <= 0) return 1;
    next += written;
  }
  char sink[64];
  for (;;) {
    const ssize_t got = read(fd, sink, sizeof sink);
    if (got == 0) return 0;
    if (got < 0) return 1;
  }
}
