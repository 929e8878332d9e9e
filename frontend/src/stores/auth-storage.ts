import type { UserInfo } from '@/api/types'

// Browser storage of the sign-in state. Only the auth store (and the
// stand-alone maintenance pages) touch these two keys.
export const TOKEN_KEY = 'token'
export const USER_INFO_KEY = 'userInfo'

export function readToken(): string {
  return localStorage.getItem(TOKEN_KEY) ?? ''
}

export function writeToken(token: string): void {
  localStorage.setItem(TOKEN_KEY, token)
}

/**
 * The stored record, or {} when there is none. "undefined" and "null" are what
 * serialising a missing record leaves behind, so they count as absent.
 */
export function readUserInfo(): UserInfo {
  const raw = localStorage.getItem(USER_INFO_KEY)
  if (!raw || raw === 'undefined' || raw === 'null') return {}
  try {
    const parsed: unknown = JSON.parse(raw)
    // A JSON scalar or array is not a record; treat it like a broken entry.
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) {
      throw new TypeError('userInfo is not an object')
    }
    return parsed as UserInfo
  } catch (err) {
    console.error('Failed to parse userInfo from localStorage:', err)
    return {}
  }
}

export function writeUserInfo(info: UserInfo): void {
  localStorage.setItem(USER_INFO_KEY, JSON.stringify(info))
}

export function clearSignIn(): void {
  localStorage.removeItem(TOKEN_KEY)
  localStorage.removeItem(USER_INFO_KEY)
}
