import type { QuickReply } from '@/api/quick-reply'

export const QUICK_REPLIES_CACHE_KEY = 'quick_replies_cache'
export const QUICK_REPLIES_TTL_MS = 10 * 60 * 1000

interface CacheEntry {
  list: QuickReply[]
  expiry: number
}

/**
 * The cached quick replies while they are fresh. A stale or expiry-less entry is removed;
 * a missing key or text that is not JSON counts as no cache (the next fetch overwrites it).
 */
export function readCachedQuickReplies(now = Date.now()): QuickReply[] | null {
  let raw: string | null
  try {
    raw = localStorage.getItem(QUICK_REPLIES_CACHE_KEY)
  } catch {
    return null
  }
  if (raw === null) return null
  let entry: Partial<CacheEntry>
  try {
    entry = JSON.parse(raw) as Partial<CacheEntry>
  } catch {
    return null
  }
  if (entry === null || typeof entry !== 'object') return null
  if (typeof entry.expiry === 'number' && entry.expiry > now) return Array.isArray(entry.list) ? entry.list : null
  clearCachedQuickReplies()
  return null
}

/** A full storage only costs the next opening a fetch. */
export function writeCachedQuickReplies(list: QuickReply[], now = Date.now()): void {
  try {
    localStorage.setItem(QUICK_REPLIES_CACHE_KEY, JSON.stringify({ list, expiry: now + QUICK_REPLIES_TTL_MS }))
  } catch {
    // ignored: see above
  }
}

export function clearCachedQuickReplies(): void {
  try {
    localStorage.removeItem(QUICK_REPLIES_CACHE_KEY)
  } catch {
    // Storage may be unavailable; there is then nothing to clear.
  }
}
