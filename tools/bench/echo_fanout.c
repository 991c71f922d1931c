// echo_fanout: the fan-out limit of the frame protocol on this machine.
// Sends one request frame to each of N responders (frame_echo processes) at
// once, waits for every reply, and times these passes; prints the latency
// percentiles of a pass on one line. Plain C and blocking sockets, so that
// the driver adds as little as it can to what it measures.
//
//   cc -O2 -o echo_fanout echo_fanout.c
//   echo_fanout [--calls N] [--warmup N] PORT...   (responders on 127.0.0.1)
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxPorts = 200, kMaxCalls = 1000000 };

static int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
static uint32_t get32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// A request frame: header (magic, version, flags, codec, sequence, length),
// service path, method, no metadata, a small MessagePack map.
static size_t requestFrame(unsigned char* out) {
  static const char path[] = "notification", method[] = "SayHello";
  static const unsigned char payload[] = {0x81, 0xa4, 'N', 'a', 'm', 'e', 0xa6,
                                          'f',  'a',  'n', 'o', 'u', 't'};
  const uint32_t P = sizeof path - 1, M = sizeof method - 1, L = sizeof payload;
  memset(out, 0, 16);
  out[0] = 0x08;
  out[1] = 0;
  out[2] = 0;
  out[3] = 2;
  put32(out + 12, 16 + P + M + L);
  put32(out + 16, P);
  memcpy(out + 20, path, P);
  put32(out + 20 + P, M);
  memcpy(out + 24 + P, method, M);
  put32(out + 24 + P + M, 0);
  put32(out + 28 + P + M, L);
  memcpy(out + 32 + P + M, payload, L);
  return 32 + P + M + L;
}

static int readFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return -1;
    }
    got += (size_t)r;
  }
  return 0;
}

// Reads one whole reply frame.
static int readReply(int fd) {
  unsigned char head[16], body[4096];
  if (readFull(fd, head, 16) != 0) return -1;
  uint32_t total = get32(head + 12);
  if (head[0] != 0x08 || total > sizeof body) return -1;
  return readFull(fd, body, total);
}

static int cmp(const void* a, const void* b) {
  int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static int usage(const char* why) {
  if (why) fprintf(stderr, "echo_fanout: %s\n", why);
  fprintf(stderr, "usage: echo_fanout [--calls N] [--warmup N] PORT...\n");
  return 2;
}

int main(int argc, char** argv) {
  long calls = 2000, warmup = 200;
  int fds[kMaxPorts], n = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--calls") || !strcmp(argv[i], "--warmup")) {
      if (i + 1 >= argc) return usage("missing value");
      char* end = NULL;
      long v = strtol(argv[i + 1], &end, 10);
      if (*end || v < 0 || v > kMaxCalls) return usage("counts are 0 to 1000000");
      if (!strcmp(argv[i], "--calls"))
        calls = v;
      else
        warmup = v;
      ++i;
      continue;
    }
    char* end = NULL;
    long port = strtol(argv[i], &end, 10);
    if (*end || port < 1 || port > 65535) return usage("bad port");
    if (n == kMaxPorts) return usage("at most 200 ports");
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
      fprintf(stderr, "echo_fanout: cannot connect to port %ld: %s\n", port, strerror(errno));
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds[n++] = fd;
  }
  if (n == 0 || calls < 1) return usage("needs at least one port and one call");

  unsigned char frame[128];
  size_t len = requestFrame(frame);
  int64_t* lat = malloc(sizeof *lat * (size_t)calls);
  if (!lat) return 1;
  for (long c = 0; c < warmup + calls; ++c) {
    int64_t start = nowNs();
    for (int i = 0; i < n; ++i) {
      if (write(fds[i], frame, len) != (ssize_t)len) {
        fprintf(stderr, "echo_fanout: write failed: %s\n", strerror(errno));
        return 1;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (readReply(fds[i]) != 0) {
        fprintf(stderr, "echo_fanout: no whole reply from responder %d\n", i + 1);
        return 1;
      }
    }
    if (c >= warmup) lat[c - warmup] = nowNs() - start;
  }
  qsort(lat, (size_t)calls, sizeof *lat, cmp);
  printf("echo_fanout: responders=%d calls=%ld p50_us=%.1f p99_us=%.1f\n", n, calls,
         lat[calls / 2] / 1000.0, lat[(size_t)(calls * 0.99)] / 1000.0);
  fflush(stdout);
  return 0;
}
