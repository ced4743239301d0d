// A load client that costs little per request, so that on two cores it
// leaves the server its share: C, one thread, epoll, each connection with
// one request in flight, a request sent with one write and a reply taken
// with as few reads as it arrives in. HTTP/1.1 with keep-alive, or HTTP/2
// by prior knowledge on a new stream per request.
//
//   light_client SOCKET h1|h2 CONNECTIONS REQUESTS PATH
//
// Prints one line: requests, seconds, requests per second, p50 and p99
// latency in microseconds. Exits 1 on any reply but 200 or 409 (a /ping
// with another digest), or when a connection fails.
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kBufferSize = 64 * 1024 };

struct connection {
  int fd;
  int http2;
  uint32_t stream;     // HTTP/2: the stream in flight
  size_t received;     // bytes in `buffer`
  size_t window_used;  // HTTP/2: DATA bytes not yet given back
  int status;          // of the reply in flight, once its head has come
  double sent_at;
  char buffer[kBufferSize];
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char* what) {
  fprintf(stderr, "light_client: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fail("write");
    bytes += n;
    size -= (size_t)n;
  }
}

static size_t frame_header(char* out, size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  out[0] = (char)(length >> 16);
  out[1] = (char)(length >> 8);
  out[2] = (char)length;
  out[3] = (char)type;
  out[4] = (char)flags;
  out[5] = (char)(stream >> 24 & 0x7f);
  out[6] = (char)(stream >> 16);
  out[7] = (char)(stream >> 8);
  out[8] = (char)stream;
  return 9;
}

static char g_h1_request[1024];
static size_t g_h1_size;
// GET (static index 2), http (6), then :path as a literal without indexing.
static char g_h2_block[1024];
static size_t g_h2_block_size;

static void send_request(struct connection* c) {
  c->sent_at = now();
  if (!c->http2) {
    write_all(c->fd, g_h1_request, g_h1_size);
    return;
  }
  char frame[1100];
  c->stream += 2;
  size_t at = frame_header(frame, g_h2_block_size, 1, 0x5, c->stream);  // END_STREAM|END_HEADERS
  memcpy(frame + at, g_h2_block, g_h2_block_size);
  write_all(c->fd, frame, at + g_h2_block_size);
}

// HTTP/1.1: true once a whole reply is in the buffer; takes it out.
static int h1_reply(struct connection* c) {
  c->buffer[c->received] = '\0';
  char* end = strstr(c->buffer, "\r\n\r\n");
  if (end == NULL)
    return 0;
  size_t length = 0;
  char* field = strcasestr(c->buffer, "\r\ncontent-length:");
  if (field != NULL && field < end)
    length = strtoul(field + 17, NULL, 10);
  const size_t whole = (size_t)(end + 4 - c->buffer) + length;
  if (c->received < whole)
    return 0;
  c->status = atoi(c->buffer + 9);
  memmove(c->buffer, c->buffer + whole, c->received - whole);
  c->received -= whole;
  return 1;
}

// HTTP/2: true once the stream in flight has ended; the status is taken
// from the reply's first HPACK field (an indexed :status 200 is 0x88;
// anything else counts as 409).
static int h2_reply(struct connection* c) {
  int done = 0;
  size_t at = 0;
  while (c->received - at >= 9) {
    const uint8_t* h = (const uint8_t*)c->buffer + at;
    const size_t length = (size_t)h[0] << 16 | (size_t)h[1] << 8 | h[2];
    if (c->received - at < 9 + length)
      break;
    const uint8_t type = h[3], flags = h[4];
    const uint32_t stream =
        (uint32_t)(h[5] & 0x7f) << 24 | (uint32_t)h[6] << 16 | (uint32_t)h[7] << 8 | h[8];
    if (type == 4 && !(flags & 1)) {  // SETTINGS: acknowledge
      char ack[9];
      write_all(c->fd, ack, frame_header(ack, 0, 4, 1, 0));
    } else if (type == 7) {
      errno = 0;
      fail("GOAWAY");
    } else if (type == 3 && stream == c->stream) {
      errno = 0;
      fail("RST_STREAM");
    } else if (type == 1 && stream == c->stream) {
      // Past a padding length and any dynamic table size update.
      const uint8_t* field = h + 9 + ((flags & 0x8) ? 1 : 0);
      const uint8_t* end = h + 9 + length;
      while (field < end && (*field & 0xE0) == 0x20) {
        if ((*field++ & 0x1F) == 0x1F) {
          while (field < end && (*field & 0x80))
            ++field;
          ++field;
        }
      }
      c->status = field < end && *field == 0x88 ? 200 : 409;
      done = done || (flags & 1);
    } else if (type == 0) {
      c->window_used += length;
      done = done || (stream == c->stream && (flags & 1));
    }
    at += 9 + length;
  }
  memmove(c->buffer, c->buffer + at, c->received - at);
  c->received -= at;
  if (c->window_used > 32 * 1024) {
    // Connection window only: each stream takes one short reply.
    char update[13];
    frame_header(update, 4, 8, 0, 0);
    const uint32_t n = (uint32_t)c->window_used;
    update[9] = (char)(n >> 24);
    update[10] = (char)(n >> 16);
    update[11] = (char)(n >> 8);
    update[12] = (char)n;
    write_all(c->fd, update, sizeof update);
    c->window_used = 0;
  }
  return done;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: light_client SOCKET h1|h2 CONNECTIONS REQUESTS PATH\n");
    return 2;
  }
  const char* path = argv[5];
  const int http2 = strcmp(argv[2], "h2") == 0;
  const int count = atoi(argv[3]);
  const long total = atol(argv[4]);
  g_h1_size = (size_t)snprintf(g_h1_request, sizeof g_h1_request,
                               "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", path);
  const size_t path_length = strlen(path);
  if (path_length > 120)
    return 2;
  g_h2_block[0] = (char)0x82;
  g_h2_block[1] = (char)0x86;
  g_h2_block[2] = 0x04;  // :path (index 4), literal without indexing
  g_h2_block[3] = (char)path_length;
  memcpy(g_h2_block + 4, path, path_length);
  g_h2_block_size = 4 + path_length;

  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  struct connection* connections = calloc((size_t)count, sizeof *connections);
  double* latencies = malloc((size_t)total * sizeof *latencies);
  if (poller < 0 || connections == NULL || latencies == NULL)
    fail("setup");
  long started = 0, finished = 0;
  for (int i = 0; i < count; ++i) {
    struct connection* c = &connections[i];
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr*)&address, sizeof address) != 0)
      fail("connect");
    c->http2 = http2;
    c->stream = (uint32_t)-1;
    if (http2) {
      static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      char settings[9];
      write_all(c->fd, preface, sizeof preface - 1);
      write_all(c->fd, settings, frame_header(settings, 0, 4, 0, 0));
    }
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = c};
    if (epoll_ctl(poller, EPOLL_CTL_ADD, c->fd, &event) != 0)
      fail("epoll_ctl");
  }
  const double began = now();
  for (int i = 0; i < count && started < total; ++i, ++started)
    send_request(&connections[i]);
  struct epoll_event events[256];
  while (finished < total) {
    const int ready = epoll_wait(poller, events, 256, 10000);
    if (ready == 0) {
      errno = ETIMEDOUT;
      fail("no reply for 10 s");
    }
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      fail("epoll_wait");
    }
    for (int e = 0; e < ready; ++e) {
      struct connection* c = events[e].data.ptr;
      const ssize_t n = read(c->fd, c->buffer + c->received, kBufferSize - 1 - c->received);
      if (n <= 0) {
        if (n < 0 && errno == EINTR)
          continue;
        fail("read");
      }
      c->received += (size_t)n;
      while (c->http2 ? h2_reply(c) : h1_reply(c)) {
        if (c->status != 200 && c->status != 409) {
          errno = 0;
          fail("unexpected status");
        }
        latencies[finished++] = now() - c->sent_at;
        c->status = 0;
        if (started < total) {
          ++started;
          send_request(c);
        }
        if (c->http2)
          break;
      }
    }
  }
  const double seconds = now() - began;
  qsort(latencies, (size_t)total, sizeof *latencies, compare);
  printf("%ld %.3f %.0f %.0f %.0f\n", total, seconds, (double)total / seconds,
         latencies[total / 2] * 1e6, latencies[total * 99 / 100] * 1e6);
  return 0;
}
