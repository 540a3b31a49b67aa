// The desktop application's control of the Vantorq VPN tunnel.

/**
 * What every operation's promise resolves with; the promises are never rejected.
 * `status` is present exactly when `ok` is true, `error` exactly when it is false.
 */
export type Result = { ok: true; status: string } | { ok: false; error: string };

/** Installs or updates the tunnel extension: "activated", "willCompleteAfterReboot" or "unknown". */
export function activate(): Promise<Result>;

/**
 * Saves the VPN configuration for the server `uri` (a vless:// URI) and starts the tunnel:
 * "starting" once the start is accepted. `engineConfig` is a complete engine configuration
 * (ignored when empty); `port` the engine's health-check SOCKS port, taken as a 32-bit integer.
 */
export function connect(uri: string, engineConfig?: string, port?: number): Promise<Result>;

/** Asks the tunnel to stop: "stopping", or "not-connected" when nothing is configured. */
export function disconnect(): Promise<Result>;

/**
 * The connection's status: "invalid", "disconnected", "connecting", "connected", "reasserting",
 * "disconnecting" or "unknown".
 */
export function status(): Promise<Result>;

/**
 * The running tunnel's traffic counters as JSON text, for example
 * {"uploadBytes":0,"downloadBytes":0,"connectionSeconds":0}; "not-connected" unless connected.
 */
export function stats(): Promise<Result>;

/**
 * Registers the function called (with no arguments) when the user must approve the extension;
 * it replaces any earlier one. Throws a TypeError unless given a function. Once registered, the
 * module keeps the process's event loop alive.
 */
export function onNeedsApproval(callback: () => void): void;
