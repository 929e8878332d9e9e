import type { LoginLogQuery } from '@/api/login-logs'
import { formatDay } from '@/utils/time'

export type TagTheme = 'danger' | 'warning' | 'primary' | 'success' | 'default'

/** The browser family of a user agent, by the first test that holds, in this order. */
export function browserFamily(userAgent: string | undefined): string {
  const ua = userAgent ?? ''
  if (ua === '') return '未知'
  if (ua.includes('Chrome')) return 'Chrome'
  if (ua.includes('Firefox')) return 'Firefox'
  if (ua.includes('Safari')) return 'Safari'
  if (ua.includes('Edge')) return 'Edge'
  if (ua.includes('iPhone')) return 'iPhone Safari'
  if (ua.includes('Android')) return 'Android'
  return '其他'
}

const ROLE_TAGS: Record<string, { label: string; theme: TagTheme }> = {
  super_admin: { label: '超级管理员', theme: 'danger' },
  tenant_admin: { label: '租户管理员', theme: 'warning' },
  agent: { label: '坐席', theme: 'primary' },
}

export function loginRoleTag(role: string | undefined): { label: string; theme: TagTheme } {
  if (role && Object.hasOwn(ROLE_TAGS, role)) return ROLE_TAGS[role]!
  return { label: role || '-', theme: 'default' }
}

export function operationTag(operation: string | undefined): { label: string; theme: TagTheme } {
  return operation === 'login' ? { label: '登录', theme: 'success' } : { label: '退出', theme: 'default' }
}

export interface LoginLogFilters {
  operation: '' | 'login' | 'logout'
  range: readonly unknown[]
}

/** The list's query: the kind only when one is chosen, the days only when both ends are set. */
export function loginLogQuery(filters: LoginLogFilters, page: number, pageSize: number): LoginLogQuery {
  const query: LoginLogQuery = { page, page_size: pageSize }
  if (filters.operation) query.operation = filters.operation
  if (filters.range.length === 2) {
    const [from, to] = filters.range.map((value) => formatDay(value as string | Date))
    if (from && to) {
      query.start_date = from
      query.end_date = to
    }
  }
  return query
}
