// Opening the tenant and platform consoles. Inside the desktop window the host launches the
// system browser on the web edition; in an ordinary browser a new window opens on this origin.

/**
 * The host name a web view serving the UI over http(s) gives the internal origin (a virtual
 * host of the web view); the Linux window serves it over its own app: scheme instead.
 */
export const INTERNAL_HOSTNAME = 'velmora.localhost'

export interface PageLocation {
  protocol: string
  hostname: string
  origin: string
}

export function isDesktopShell(location: PageLocation): boolean {
  if (location.hostname === INTERNAL_HOSTNAME) return true
  return location.protocol !== 'http:' && location.protocol !== 'https:'
}

export interface ConsoleOpener {
  (consolePath: string): void
}

/**
 * Decided once, for the location the shell was created at. The host's endpoint is called
 * directly (no token, no request id) and its answer, or failure, is of no interest.
 */
export function consoleOpener(
  location: PageLocation,
  deps: { fetch: (url: string) => Promise<unknown>; open: (url: string, target: string) => unknown },
): ConsoleOpener {
  if (isDesktopShell(location)) {
    return (consolePath) => {
      deps.fetch(`/api/open-browser?path=${encodeURIComponent(consolePath)}`).catch(() => undefined)
    }
  }
  return (consolePath) => {
    deps.open(`${location.origin}/admin${consolePath}`, '_blank')
  }
}
