/** The body of every REST answer and of every answer on the real-time channel. */
export interface ApiEnvelope<T = unknown> {
  code: number
  message: string
  data: T
}

export type Role = 'super_admin' | 'tenant_admin' | 'agent'

/** The signed-in user as the whole interface sees it. */
export interface UserInfo {
  user_id?: number | string
  tenant_id?: string
  username?: string
  real_name?: string
  role?: Role | string
  status?: 'active' | 'inactive' | string
  email?: string
  phone?: string
  created_at?: string
  [extra: string]: unknown
}

/** Several answers may wrap their record once more in a `data` member. */
export function unwrapNested<T extends object>(data: T | { data?: T } | null | undefined): T | undefined {
  if (data === null || data === undefined || typeof data !== 'object') return undefined
  const inner = (data as { data?: unknown }).data
  if (inner !== null && typeof inner === 'object') return inner as T
  return data as T
}
