/* The anchor of the IPC benchmarks: the least a server on a Unix socket can do for a line
 * protocol like ours. One thread, epoll, non-blocking sockets; it binds the given socket path,
 * listens, and answers every request line with {"id":<the request's id>,"ok":true,"payload":...}
 * in order, without parsing JSON beyond finding the id's text.
 *
 *   bench_echo_server <socket path> [payload JSON text]
 *
 * The payload defaults to a string of the size of our version answer. It runs until killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { kMaxConns = 1024, kBuf = 1 << 16 };

struct conn {
  int fd;
  char in[kBuf];
  size_t in_len;
  char* out;
  size_t out_len, out_cap;
};

static struct conn* conns[kMaxConns];
static const char* payload = "\"1.3.23\"";

static void out_append(struct conn* c, const char* p, size_t n) {
  if (c->out_len + n > c->out_cap) {
    size_t cap = c->out_cap ? c->out_cap * 2 : 4096;
    while (cap < c->out_len + n) cap *= 2;
    c->out = realloc(c->out, cap);
    if (!c->out) abort();
    c->out_cap = cap;
  }
  memcpy(c->out + c->out_len, p, n);
  c->out_len += n;
}

/* The id's JSON text: after "id": up to the next , or } at the top level (numbers and strings
 * without commas, which is what the benchmarks send). */
static void answer(struct conn* c, const char* line, size_t n) {
  const char* id = "null";
  size_t id_len = 4;
  const char* k = memmem(line, n, "\"id\":", 5);
  if (k) {
    const char *v = k + 5, *end = line + n;
    while (v < end && *v == ' ') ++v;
    const char* e = v;
    if (e < end && *e == '"') {
      ++e;
      while (e < end && *e != '"') ++e;
      if (e < end) ++e;
    } else {
      while (e < end && *e != ',' && *e != '}') ++e;
    }
    id = v;
    id_len = (size_t)(e - v);
  }
  char head[] = "{\"id\":";
  out_append(c, head, sizeof head - 1);
  out_append(c, id, id_len);
  char mid[] = ",\"ok\":true,\"payload\":";
  out_append(c, mid, sizeof mid - 1);
  out_append(c, payload, strlen(payload));
  out_append(c, "}\n", 2);
}

static void drop(int ep, struct conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  conns[c->fd] = NULL;
  free(c->out);
  free(c);
}

static int flush_out(struct conn* c) {
  size_t done = 0;
  while (done < c->out_len) {
    ssize_t w = write(c->fd, c->out + done, c->out_len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    if (w <= 0) return -1;
    done += (size_t)w;
  }
  memmove(c->out, c->out + done, c->out_len - done);
  c->out_len -= done;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_echo_server <socket path> [payload]\n");
    return 2;
  }
  if (argc > 2) payload = argv[2];
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[1]);
  unlink(argv[1]);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 128) != 0) {
    perror("bind/listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[64];
  for (;;) {
    int n = epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int cfd;
        while ((cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (cfd >= kMaxConns) {
            close(cfd);
            continue;
          }
          struct conn* c = calloc(1, sizeof *c);
          c->fd = cfd;
          conns[cfd] = c;
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      struct conn* c = conns[fd];
      if (!c) continue;
      if (events[i].events & EPOLLOUT) {
        if (flush_out(c) != 0) {
          drop(ep, c);
          continue;
        }
        if (c->out_len == 0) {
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = fd};
          epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        if (!(events[i].events & EPOLLIN)) continue;
      }
      ssize_t r = read(fd, c->in + c->in_len, sizeof c->in - c->in_len);
      if (r <= 0) {
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        drop(ep, c);
        continue;
      }
      c->in_len += (size_t)r;
      size_t start = 0;
      for (;;) {
        char* nl = memchr(c->in + start, '\n', c->in_len - start);
        if (!nl) break;
        answer(c, c->in + start, (size_t)(nl - (c->in + start)));
        start = (size_t)(nl - c->in) + 1;
      }
      memmove(c->in, c->in + start, c->in_len - start);
      c->in_len -= start;
      if (c->in_len == sizeof c->in) c->in_len = 0; /* an overlong line is dropped */
      if (flush_out(c) != 0) {
        drop(ep, c);
        continue;
      }
      if (c->out_len > 0) { /* the client reads slowly: write the rest when it can take it */
        struct epoll_event cev = {.events = EPOLLIN | EPOLLOUT, .data.fd = fd};
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
}
