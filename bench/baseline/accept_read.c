/* The least a listener can do with a burst: accept every connection on a
 * loopback port (backlog SOMAXCONN), read its one frame, write one line for
 * it to standard output and close it. Prints "PORT <n>" first.
 *
 *   vell_bench_accept_read
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_exact(int fd, char* buffer, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, buffer, size);
    /* Zero means the peer closed before all the bytes came, so a short frame fails just as a read
       error does. */
    if (got <= 0) return -1;
    buffer += got;
    size -= (size_t)got;
  }
  return 0;
}

static int write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written <= 0) return -1;
    text += written;
    size -= (size_t)written;
  }
  return 0;
}

int main(void) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  if (listen(listener, SOMAXCONN) != 0) return 1;
  socklen_t length = sizeof address;
  /* The port was left 0 for bind, so the kernel picked a free one, and this call is how the PORT
     line learns which. */
  if (getsockname(listener, (struct sockaddr*)&address, &length) != 0) return 1;
  char line[256];
  const int port_length = snprintf(line, sizeof line, "PORT %u\n", (unsigned)ntohs(address.sin_port));
  if (write_all(1, line, (size_t)port_length) != 0) return 1;
  static char text[1 << 16];
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    unsigned char header[4];
    if (read_exact(fd, (char*)header, 4) == 0) {
      /* Big-endian: bytes 00 00 01 02 give 258. The casts come before the shifts because a top
         byte of 0x80 or more, promoted to a signed int, would not fit after << 24. */
      const uint32_t size =
          (uint32_t)header[0] << 24 | (uint32_t)header[1] << 16 | (uint32_t)header[2] << 8 | header[3];
      if (size < sizeof text && read_exact(fd, text, size) == 0) {
        /* "__REPLY_TO__:<from>\n<body>\n" -> <EVENT type="msg" from="<from>"><body></EVENT> */
        char* from = text + 13;
        char* end_from = memchr(from, '\n', size - 13);
        if (size > 13 && end_from != NULL) {
          char* body = end_from + 1;
          size_t body_length = (size_t)(text + size - body);
          /* For the text "__REPLY_TO__:b\nhi\n" the size is 18, the body starts at offset 15 with
             length 3, and dropping the closing line feed leaves "hi". */
          if (body_length > 0 && body[body_length - 1] == '\n') --body_length;
          const int out = snprintf(line, sizeof line, "<EVENT type=\"msg\" from=\"%.*s\">%.*s</EVENT>\n",
                                   (int)(end_from - from), from, (int)body_length, body);
          /* A result of sizeof line or more means snprintf cut the text, so such an event is
             dropped rather than printed without its end. */
          if (out > 0 && (size_t)out < sizeof line) (void)write_all(1, line, (size_t)out);
        }
      }
    }
    /* The close follows the write because the sender waits for it as its confirmation. */
    close(fd);
  }
}
