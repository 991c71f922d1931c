// tlsload: the load of a binary SayHello frame over plain TCP or TLS, by one
// client for both, so that the two figures differ by the encryption alone.
// One thread per connection, one call in flight each: write the frame, read
// the reply whole, again, for SECONDS. Prints "rps=... p50_us=... replies=...".
//
// Build: cc -O2 -pthread -o tlsload tlsload.c -lssl -lcrypto
// Usage: tlsload HOST PORT CONNS SECONDS [CA_FILE]   (CA_FILE: TLS, trusting it)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Caps the shared sample array at 4194304 entries; later samples are dropped from the percentiles
// while their replies still count.
#define MAXLAT (1 << 22)

// Filled by build_frame before any thread starts and not written afterwards, so threads read it
// without a lock.
static unsigned char frame[256];
static size_t frame_len;
// Null means plain TCP; dial decides by it whether to start a TLS session.
static SSL_CTX* ctx;
static const char* host;
static int port;
static double seconds;
static uint64_t end_ns;

// Guards lat_us, nlat and replies while threads run. The failures counter is bumped atomically
// instead, and main reads them all after the joins.
static pthread_mutex_t lat_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t* lat_us;
static size_t nlat;
static uint64_t replies, failures;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

static void put32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}

// The frame rpcload sends: notification.SayHello, MessagePack
// {"Name":"gate","UserId":1001}.
static void build_frame(void) {
  static const unsigned char payload[] = {0x82, 0xa4, 'N', 'a', 'm',  'e',  0xa4,
                                          'g',  'a',  't', 'e', 0xa6, 'U',  's',
                                          'e',  'r',  'I', 'd', 0xcd, 0x03, 0xe9};
  const char *path = "notification", *method = "SayHello";
  size_t P = strlen(path), M = strlen(method), L = sizeof payload;
  unsigned char* p = frame;
  // Bytes 4 to 11 stay zero here because run writes the sequence number into its own copy before
  // every call.
  memset(p, 0, 12);
  p[0] = 0x08;
  p[3] = 0x30;
  // Counts what follows the 16-byte header: four 4-byte length fields plus the contents. Here 16 +
  // 12 + 8 + 21 = 57, so the whole frame is 73 bytes.
  put32(p + 12, (uint32_t)(16 + P + M + L));
  put32(p + 16, (uint32_t)P);
  memcpy(p + 20, path, P);
  put32(p + 20 + P, (uint32_t)M);
  memcpy(p + 24 + P, method, M);
  put32(p + 24 + P + M, 0);
  put32(p + 28 + P + M, (uint32_t)L);
  memcpy(p + 32 + P + M, payload, L);
  frame_len = 32 + P + M + L;
}

typedef struct {
  int fd;
  SSL* ssl;
} conn_t;

static int conn_write(conn_t* c, const void* b, size_t n) {
  // On a blocking socket SSL_write by default returns once all of n is written, so any other
  // result is a failure. Plain write may accept part of the buffer, hence the loop below.
  if (c->ssl) return SSL_write(c->ssl, b, (int)n) == (int)n ? 0 : -1;
  const char* p = b;
  while (n > 0) {
    ssize_t w = write(c->fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// Succeeds only with all n bytes read. End of stream gives 0 and counts as an error, so a reply
// cut short is not taken for a whole one.
static int conn_read(conn_t* c, unsigned char* b, size_t n) {
  while (n > 0) {
    int r = c->ssl ? SSL_read(c->ssl, b, (int)n) : (int)read(c->fd, b, n);
    if (r <= 0) return -1;
    b += r;
    n -= (size_t)r;
  }
  return 0;
}

static int dial(conn_t* c) {
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  // Resolves no names: host has to be a dotted IPv4 address.
  inet_pton(AF_INET, host, &a.sin_addr);
  c->fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Turns off Nagle's algorithm, so that small writes are not held back and added to the latency.
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  c->ssl = NULL;
  if (!ctx) return 0;
  c->ssl = SSL_new(ctx);
  SSL_set_fd(c->ssl, c->fd);
  // Ties certificate verification to host; with SSL_VERIFY_PEER set in main, a mismatch makes
  // SSL_connect fail.
  SSL_set1_host(c->ssl, host);
  return SSL_connect(c->ssl) == 1 ? 0 : -1;
}

static void* run(void* unused) {
  (void)unused;
  conn_t c;
  if (dial(&c) != 0) {
    fprintf(stderr, "tlsload: cannot connect\n");
    ERR_print_errors_fp(stderr);
    __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
    return NULL;
  }
  unsigned char out[256], head[16], body[4096];
  memcpy(out, frame, frame_len);
  uint64_t seq = 0, mine = 0;
  uint32_t local[4096];
  size_t nlocal = 0;
  // The deadline is tested between calls, so a call begun just before end_ns is still finished and
  // counted.
  while (now_ns() < end_ns) {
    // Stores seq big-endian in bytes 4 to 11: the shift runs from 56 down to 0, so 258 ends in the
    // bytes 1, 2.
    for (int i = 0; i < 8; i++) out[4 + i] = (unsigned char)(seq >> (56 - 8 * i));
    ++seq;
    uint64_t t0 = now_ns();
    // A broken connection leaves the loop but not the function, so the samples gathered so far are
    // still merged below.
    if (conn_write(&c, out, frame_len) != 0 || conn_read(&c, head, 16) != 0) break;
    uint32_t len = ((uint32_t)head[12] << 24) | ((uint32_t)head[13] << 16) |
                   ((uint32_t)head[14] << 8) | head[15];
    // Checks the length the peer sent before reading, since body holds 4096 bytes; a longer reply
    // ends this connection.
    if (len > sizeof body || conn_read(&c, body, len) != 0) break;
    local[nlocal++] = (uint32_t)((now_ns() - t0) / 1000);
    ++mine;
    // Samples are handed over in batches, so threads contend for the lock once per 4096 calls and
    // not on each one.
    if (nlocal == 4096) {
      pthread_mutex_lock(&lat_lock);
      for (size_t i = 0; i < nlocal && nlat < MAXLAT; i++) lat_us[nlat++] = local[i];
      pthread_mutex_unlock(&lat_lock);
      nlocal = 0;
    }
  }
  pthread_mutex_lock(&lat_lock);
  // Merges the last, partly filled batch, which the flush in the loop has not seen.
  for (size_t i = 0; i < nlocal && nlat < MAXLAT; i++) lat_us[nlat++] = local[i];
  replies += mine;
  pthread_mutex_unlock(&lat_lock);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so it is closed separately,
  // after the session that uses it is freed.
  if (c.ssl) SSL_free(c.ssl);
  close(c.fd);
  return NULL;
}

static int cmp(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  // Compares instead of subtracting, as an unsigned difference would wrap for x < y.
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: tlsload HOST PORT CONNS SECONDS [CA_FILE]\n");
    return 2;
  }
  host = argv[1];
  port = atoi(argv[2]);
  int nconn = atoi(argv[3]);
  seconds = atof(argv[4]);
  if (nconn < 1 || nconn > 1000 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "tlsload: CONNS 1..1000, SECONDS up to 600\n");
    return 2;
  }
  if (argc > 5) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1) {
      fprintf(stderr, "tlsload: cannot read %s\n", argv[5]);
      return 2;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  }
  build_frame();
  lat_us = malloc(sizeof(uint32_t) * MAXLAT);
  pthread_t* threads = calloc((size_t)nconn, sizeof *threads);
  uint64_t start = now_ns();
  // Has to be set before the threads are created, because run reads it without a lock.
  end_ns = start + (uint64_t)(seconds * 1e9);
  for (int i = 0; i < nconn; i++) pthread_create(&threads[i], NULL, run, NULL);
  for (int i = 0; i < nconn; i++) pthread_join(threads[i], NULL);
  // Includes connecting and the TLS handshakes, since start is taken before the threads exist.
  double elapsed = (now_ns() - start) / 1e9;
  // The percentiles below are read by index and need sorted samples: with nlat 1000 they are
  // entries 500 and 990. With no samples both print as 0.
  qsort(lat_us, nlat, sizeof *lat_us, cmp);
  printf("rps=%.0f p50_us=%u p99_us=%u replies=%llu failed_conns=%llu\n", replies / elapsed,
         nlat ? lat_us[nlat / 2] : 0, nlat ? lat_us[nlat * 99 / 100] : 0,
         (unsigned long long)replies, (unsigned long long)failures);
  return failures ? 1 : 0;
}
