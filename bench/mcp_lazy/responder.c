/* The floor of an MCP handshake over standard streams: exec, dynamic linking and one answer per
   request, nothing else. Answers "initialize" and "tools/list" (one tool) by their numeric or
   text id; every other line is ignored. */
#include <stdio.h>
#include <string.h>

static void id_of(const char* line, char* out, size_t cap) {
  const char* p = strstr(line, "\"id\":");
  size_t n = 0;
  out[0] = '\0';
  if (!p) return;
  p += 5;
  while (*p == ' ') p++;
  if (*p == '"') {
    out[n++] = *p++;
    while (*p && *p != '"' && n + 2 < cap) out[n++] = *p++;
    out[n++] = '"';
  } else {
    while (*p && *p != ',' && *p != '}' && n + 1 < cap) out[n++] = *p++;
  }
  out[n] = '\0';
}

int main(void) {
  char line[1 << 16], id[128];
  while (fgets(line, sizeof line, stdin)) {
    id_of(line, id, sizeof id);
    if (!id[0]) continue;
    if (strstr(line, "\"method\":\"initialize\""))
      printf(
          "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{"
          "\"tools\":{}},"
          "\"serverInfo\":{\"name\":\"floor\",\"version\":\"1\"}}}\n",
          id);
    else if (strstr(line, "\"method\":\"tools/list\""))
      printf(
          "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{"
          "\"type\":\"object\"}}]}}\n",
          id);
    else
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\n", id);
    fflush(stdout);
  }
  return 0;
}
