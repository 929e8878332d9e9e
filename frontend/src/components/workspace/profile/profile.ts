import type { UserInfo } from '@/api/types'
import type { FieldRule } from '@/views/auth/rules'
import { isMobile } from '@/views/auth/rules'

export type TagTheme = 'danger' | 'warning' | 'primary' | 'success' | 'default'

const ROLE_TAGS: Record<string, { label: string; theme: TagTheme }> = {
  super_admin: { label: '超级管理员', theme: 'danger' },
  tenant_admin: { label: '企业管理员', theme: 'warning' },
  agent: { label: '坐席', theme: 'primary' },
}

/** The profile's role tag; an unknown role shows its own text. */
export function roleTag(role: string | undefined): { label: string; theme: TagTheme } {
  if (role && Object.hasOwn(ROLE_TAGS, role)) return ROLE_TAGS[role]!
  return { label: role || '-', theme: 'primary' }
}

/** An account without a status is an active one. */
export function statusTag(status: string | undefined): { label: string; theme: TagTheme } {
  if (!status || status === 'active') return { label: '正常', theme: 'success' }
  if (status === 'inactive') return { label: '已禁用', theme: 'default' }
  return { label: status, theme: 'default' }
}

export function avatarLetter(user: Pick<UserInfo, 'real_name' | 'username'>): string {
  return (user.real_name || user.username || '?').charAt(0).toUpperCase()
}

/**
 * The stored record with a fresh one laid over it. A renewed token that rode on the answer
 * belongs to the session store, never to the user's record.
 */
export function mergeUserRecord(current: UserInfo, fresh: UserInfo, options: { keepStatus?: boolean } = {}): UserInfo {
  const rest: UserInfo = { ...fresh }
  delete rest.new_token
  const merged: UserInfo = { ...current, ...rest }
  if (options.keepStatus) merged.status = fresh.status || current.status || 'active'
  return merged
}

const USERNAME_CHARS = /^[A-Za-z0-9_]+$/
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

const length = (value: string) => [...value].length

export const profileRules = {
  username: [
    { check: (v: string) => v !== '', message: '请输入用户名' },
    { check: (v: string) => length(v) >= 3 && length(v) <= 20, message: '用户名长度3-20位' },
    { check: (v: string) => USERNAME_CHARS.test(v), message: '只能包含字母、数字和下划线' },
  ],
  email: [{ check: (v: string) => v === '' || EMAIL.test(v), message: '请输入正确的邮箱地址' }],
  phone: [{ check: (v: string) => v === '' || isMobile(v), message: '请输入正确的手机号' }],
} satisfies Record<string, FieldRule[]>

export type UsernameState = '' | 'warning' | 'error' | 'success'

/** What typing a username leads to before any request: a verdict, or an availability check. */
export type UsernameStep = { check: false; state: UsernameState; tip: string } | { check: true; username: string }

export function usernameStep(value: string, startingUsername: string): UsernameStep {
  const name = value.trim()
  if (name === startingUsername) return { check: false, state: '', tip: '' }
  const n = length(name)
  if (n >= 1 && n <= 2) return { check: false, state: 'warning', tip: '用户名至少3位' }
  if (name !== '' && !USERNAME_CHARS.test(name)) return { check: false, state: 'error', tip: '只能包含字母、数字和下划线' }
  if (n >= 3) return { check: true, username: name }
  return { check: false, state: '', tip: '' }
}

/** The tip of a refused availability check, from the message of the backend's HTTP error answer. */
export function takenTip(message: string | undefined): string {
  if (message?.includes('已占用')) return '该用户名已被占用'
  return message ?? ''
}
