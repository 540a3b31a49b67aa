/* The engine library: the three entry points through which the tunnel runs the proxy engine.
 *
 * Each entry point may be called from any thread; all three serialise on one mutex held for the
 * whole call. At most one engine instance runs. The descriptor handed to XrayStart stays owned by
 * the caller: the library and the engine never close it. */
#ifndef VANTORQ_ENGINE_LIBRARY_H
#define VANTORQ_ENGINE_LIBRARY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the engine from a NUL-terminated UTF-8 JSON configuration (copied before return) on the
 * engine end of the packet socket pair. Returns 0 when the instance runs, 1 on any failure; the
 * failure's text is then available from XrayLastError. */
int32_t XrayStart(const char* configJSON, int32_t tunFd);

/* Closes the running instance, if any. A failure of the close is kept as the last error. */
void XrayStop(void);

/* A malloc'ed copy of the last failure's text, or NULL when there is none; free() it. */
char* XrayLastError(void);

#ifdef __cplusplus
}
#endif

#endif
